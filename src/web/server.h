// Server — the built-in web server of `vela serve`.
//
// One port serves: the chat page (/) and its assets, the knowledge page
// (/knowledge) with its API under /api/knowledge/, /healthz, /metrics (the
// Prometheus text format of the process's metrics), and, when it is the hub
// (`web.hub`), the hub's side of the chat protocol the agent speaks: the
// WebSocket /ws (connected event with a participant ID, join, chat envelopes
// relayed to their `to` participants or to the channel) and the history
// endpoint GET /api/history/<channel>/<session>.
//
// Access: with a key (`web.key`) every API call and WebSocket needs it (the
// page sends it as X-Vela-Key, or ?key= on the WebSocket); the agent may use
// the hub's own credential instead (`tidewell.api_key`, as a bearer token or
// ?api_key=), and a wrong hub credential is refused even without a page key.
// Without a page key a browser on this machine needs none: the server refuses
// to listen off loopback without one.
//
// Bounds: WebSocket messages (32768 bytes), request bodies, connections,
// remembered sessions and messages, bytes queued for a slow WebSocket reader.
// A WebSocket whose peer stops answering pings is closed after the idle
// time-out.
//
// Threads: one io thread does all socket work and owns the hub's state;
// requests that read the database run on two workers so the io thread never
// waits on them.
//
// The knowledge page's retry is a POST that must come from the page itself:
// it needs the X-Vela-Request header (which a cross-site form cannot send and
// a cross-site script may not without a preflight the server never grants),
// and an Origin or Sec-Fetch-Site header naming another site is refused.
//
// Thread-safety: Start, the accessors and the destructor may be called from
// any one thread; the destructor closes every connection and joins the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "act/error.h"
#include "store/db.h"
#include "web/history.h"

namespace web {

struct Limits {
  std::size_t message_bytes = 32768;           // one WebSocket message
  std::size_t body_bytes = 64 * 1024;          // one request body
  std::size_t connections = 128;               // open TCP connections
  std::size_t queued_bytes = 4 * 1024 * 1024;  // waiting for one slow WebSocket reader
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  HistoryLimits history;
};

// The knowledge search of the chat's search_knowledge tool: its result text,
// a JSON array of hits {title, summary, category, path} or null. The stop
// token is stopped when the server shuts down.
using SearchFn = std::function<act::Result<std::string>(std::stop_token stop, const std::string& query)>;

struct ServerOptions {
  std::string listen;       // "host:port" (port 0: any free port)
  bool hub = true;          // serve /ws and the history endpoint
  std::string key;          // the page key; required off loopback
  std::string hub_key;      // the agent's hub credential (tidewell.api_key)
  std::string channel;      // the channel the chat page joins
  Limits limits;
  // The knowledge page, /healthz and /metrics read the database; null: they
  // report it unusable.
  std::shared_ptr<store::DB> db;
  std::string wiki_root;  // where the wiki pages' files lie
  // The knowledge search the chat tool runs; see SetSearch.
  SearchFn search;
};

class Server {
 public:
  static act::Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // http://<host>:<port> as a browser on this machine reaches it.
  std::string BaseURL() const;
  // WebSockets that have joined a channel of the hub now; for tests and health.
  std::size_t participants() const;
  // Sets the knowledge search once the knowledge processor runs (the server
  // starts before it); until then a search answers 503.
  void SetSearch(SearchFn search);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
