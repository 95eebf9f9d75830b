/*
 * Runs the built-in web server. A single io thread runs one asio coroutine per connection: it
 * parses each HTTP request, routes it, and upgrades /ws to a hub WebSocket. Two worker threads,
 * fed through a bounded channel by OnWorker, run the routes that wait on the database or on the
 * search. Hub state (participants and history) is touched only on the io thread. The search
 * function is shared under a mutex, and the connection and participant counters are atomics read
 * from other threads. Start builds and binds everything before the io thread starts; the
 * destructor stops the io thread first, then the workers, and only then frees the coroutine state.
 */
#include "web/server.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "act/log.h"
#include "act/sync.h"
#include "config/config.h"
#include "hub/envelope.h"
#include "web/assets.h"
#include "web/http_util.h"
#include "web/knowledge.h"
#include "metrics/metrics.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Ws = websocket::stream<beast::tcp_stream>;

// Lets pages load scripts, styles and connections only from this server, and forbids framing.
constexpr std::string_view kPageCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Beast of this Boost speaks boost::string_view.
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view BV(std::string_view s) { return {s.data(), s.size()}; }

// Every response gets the same defensive headers and no caching. It keeps the connection open only
// if the request asked for that, and prepare_payload sets its Content-Length.
Response MakeResponse(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res(status, req.version());
  res.set(http::field::server, "vela");
  res.set(http::field::content_type, BV(type));
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response JsonResponse(const Request& req, http::status status, const nlohmann::json& body) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing during serialisation.
  return MakeResponse(req, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json; charset=utf-8");
}

Response ErrorResponse(const Request& req, http::status status, std::string_view message) {
  // Error bodies carry the numeric status, e.g. {"code":404,"message":"not found"}.
  return JsonResponse(req, status, {{"code", static_cast<int>(status)}, {"message", message}});
}

}  // namespace

// Owns all of the server's state; Server itself only forwards to it.
struct Server::Impl {
  // One joined (or joining) WebSocket of the hub. io thread only.
  struct Participant {
    explicit Participant(beast::tcp_stream stream) : ws(std::move(stream)) {}
    Ws ws;
    std::string id;
    std::string channel;  // normalised; empty until it joins
    // Serialised messages waiting to be written, with out_bytes as their total size. writing is
    // true while a Write coroutine drains them, and closing stops any further queuing.
    std::deque<std::string> out;
    std::size_t out_bytes = 0;
    bool writing = false;
    bool closing = false;
  };

  ServerOptions options;
  std::string host;  // as configured, for BaseURL
  // Counts each connection from its accept until the end of Serve, bounded by limits.connections.
  std::atomic<std::size_t> open_connections{0};
  // Counts participants with a non-empty channel; Health and Server::participants read it from
  // other threads.
  std::atomic<std::size_t> joined{0};
  mutable std::mutex search_mu;
  SearchFn search;  // guarded by search_mu

  // io thread only
  std::map<std::string, std::shared_ptr<Participant>> participants;
  ChatHistory history;

  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  // Workers for requests that wait on the database or the search.
  act::Channel<std::function<void()>> work{256};
  std::stop_source stopping;  // a search under way ends at shutdown
  std::vector<std::jthread> workers;
  std::uint16_t bound_port = 0;
  std::jthread thread;

  explicit Impl(ServerOptions o)
      : options(std::move(o)), search(std::move(options.search)), history(options.limits.history) {}
  // Closing the channel lets the workers' Receive loops end, so their jthreads can join when
  // members are destroyed, including when Start fails after starting them.
  ~Impl() { work.Close(); }

  // --- access ---------------------------------------------------------------

  // Whether the request may use the APIs and WebSockets. `hub_route`: the
  // agent's hub credential is accepted too.
  bool Authorized(const Request& req, const Target& target, bool hub_route) const {
    // Bearer tokens and api_key count as hub credentials, while X-Vela-Key and key carry only the
    // page key. When both Bearer and api_key are present, api_key is the one remembered as the hub
    // credential.
    std::vector<std::string> presented;
    std::string hub_presented;
    if (auto auth = SV(req[http::field::authorization]); auth.starts_with("Bearer ")) {
      hub_presented = std::string(auth.substr(7));
      presented.push_back(hub_presented);
    }
    if (auto it = target.query.find("api_key"); it != target.query.end()) {
      hub_presented = it->second;
      presented.push_back(it->second);
    }
    if (auto k = SV(req["X-Vela-Key"]); !k.empty()) presented.emplace_back(k);
    if (auto it = target.query.find("key"); it != target.query.end()) presented.push_back(it->second);

    const std::string& key = options.key;
    const std::string& hub_key = options.hub_key;
    // Any presented value equal to the page key passes; on hub routes the hub key passes as well.
    for (const auto& p : presented) {
      if (!key.empty() && SecretEquals(p, key)) return true;
      if (hub_route && !hub_key.empty() && SecretEquals(p, hub_key)) return true;
    }
    // With a page key configured, nothing else gets in.
    if (!key.empty()) return false;
    // No page key (loopback only): a browser needs nothing, but a hub
    // credential that is presented must be the right one.
    if (hub_route && !hub_key.empty() && !hub_presented.empty()) return false;
    // For example, with no page key, a hub key set and a wrong Bearer token, /ws is refused while
    // /api/knowledge/ is allowed.
    return true;
  }

  // --- connections ----------------------------------------------------------

  struct ConnectionSlot {
    explicit ConnectionSlot(std::atomic<std::size_t>& n) : count(n) {}
    // Gives the connection count back when Serve ends, however it ends.
    ~ConnectionSlot() { --count; }
    std::atomic<std::size_t>& count;
  };

  awaitable<void> Listen() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
      // Shutdown closes the acceptor, which ends this loop; other accept errors are skipped.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      // Connections over the limit are closed at once rather than queued.
      if (open_connections.load() >= options.limits.connections) {
        socket.close(ec);
        continue;
      }
      // The count is raised here, before Serve starts, so the next accept already sees it.
      ++open_connections;
      asio::co_spawn(*ioc, Serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> Serve(tcp::socket socket) {
    ConnectionSlot slot(open_connections);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      // A fresh parser for each request, so the body and header limits apply to every request on
      // the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.limits.body_bytes);
      parser.header_limit(16 * 1024);
      stream.expires_after(options.limits.request_timeout);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // Only an oversized request gets an answer; a default Request supplies its version, and
        // the connection closes afterwards.
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
          Request dummy;
          Response res = ErrorResponse(dummy, http::status::payload_too_large, "request too large");
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        }
        break;
      }
      Request req = parser.release();
      const Target target = ParseTarget(SV(req.target()));
      // A successful upgrade hands the stream to the hub and ends the HTTP loop; every refusal
      // closes the connection.
      if (websocket::is_upgrade(req)) {
        if (!options.hub || target.path != "/ws") {
          Response res = ErrorResponse(req, http::status::not_found, "not found");
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
          break;
        }
        if (!Authorized(req, target, true)) {
          Response res = ErrorResponse(req, http::status::unauthorized, "unauthorized");
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
          break;
        }
        // Browsers let any page open a WebSocket to loopback: only our own
        // pages may (the agent and other programs send no Origin).
        if (!SameOrigin(req)) {
          Response res = ErrorResponse(req, http::status::forbidden, "cross-site request refused");
          res.keep_alive(false);
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
          break;
        }
        // The participant keeps this connection's slot until it leaves.
        co_await RunParticipant(std::move(stream), std::move(req));
        co_return;
      }
      Response res = co_await Route(req, target);
      // The answer may have waited on a worker: the write gets its own time.
      stream.expires_after(options.limits.request_timeout);
      // prepare_payload already set Content-Length from the full body.
      if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays that of GET
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      if (ec || !res.keep_alive()) break;
    }
    // Half-closes the socket so the client sees the end of the stream after the last response.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // --- HTTP routes ----------------------------------------------------------

  // A route's work with its own copies of the request. Built outside the
  // coroutines: g++ 12 gives a lambda inside a coroutine the parameter's
  // original (by then dead) storage in place of the frame's copy.
  std::function<Response()> Job(Response (Impl::*route)(const Request&, const Target&), const Request& req,
                                const Target& target) {
    // The request and target are copied into the closure, so the job owns everything it reads.
    return [this, route, req, target] { return (this->*route)(req, target); };
  }

  // Runs `job` (which may wait on the database or the search) on a worker
  // and completes on the io thread with its response; answers "busy" at once
  // when the workers' queue is full.
  template <class Token>
  auto OnWorker(std::function<Response()> job, Token&& token) {
    // Completes the token with void(Response); with use_awaitable, the calling coroutine stays
    // suspended until the worker's response is posted back.
    return asio::async_initiate<Token, void(Response)>(
        [this](auto handler, std::function<Response()> job) {
          auto ex = asio::get_associated_executor(handler, ioc->get_executor());
          // The queue holds copyable jobs; the handler moves only.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          // Posting to the handler's executor resumes the coroutine on the io thread rather than
          // on the worker.
          auto finish = [ex, shared](Response res) {
            asio::post(ex, [shared, res = std::move(res)]() mutable { std::move(*shared)(std::move(res)); });
          };
          const bool queued = work.TrySend([job = std::move(job), finish] {
            Response res;
            // A route that throws becomes a 500 carrying the exception text.
            try {
              res = job();
            } catch (const std::exception& e) {
              res = ErrorResponse(Request{}, http::status::internal_server_error, e.what());
            }
            finish(std::move(res));
          });
          // A full queue completes at once with a 503, still through the post to the io thread.
          if (!queued) finish(ErrorResponse(Request{}, http::status::service_unavailable, "busy"));
        },
        token, std::move(job));
  }

  // Pages, /api/info and history are answered on the io thread; only database and search work goes
  // to the workers.
  awaitable<Response> Route(const Request& req, const Target& target) {
    const std::string& path = target.path;
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    if (get) {
      // Static pages and /api/info need no key, so the page can load and learn whether it must ask
      // for one.
      if (const Asset* asset = FindPage(path)) co_return Page(req, *asset);
      if (path == "/api/info") {
        co_return JsonResponse(req, http::status::ok,
                               {{"channel", options.channel}, {"hub", options.hub}, {"key_required", !options.key.empty()}});
      }
      // The history lives on the io thread and is read there directly.
      if (options.hub && path.starts_with("/api/history/")) co_return HistoryRoute(req, target);
    }
    if (path == "/healthz" || path == "/metrics" || path.starts_with("/api/knowledge/")) {
      if (!Authorized(req, target, false)) co_return ErrorResponse(req, http::status::unauthorized, "unauthorized");
      // The one route that changes state also needs SameSite, so a form or script on another site
      // cannot trigger it.
      if (req.method() == http::verb::post && path.starts_with("/api/knowledge/sources/") && path.ends_with("/retry")) {
        if (!SameSite(req)) co_return ErrorResponse(req, http::status::forbidden, "cross-site request refused");
        Response res = co_await OnWorker(Job(&Impl::RetryRoute, req, target), use_awaitable);
        co_return res;
      }
      if (get) {
        Response res = co_await OnWorker(Job(&Impl::DataRoute, req, target), use_awaitable);
        co_return res;
      }
      // The request was authorized but is neither GET, HEAD nor the retry POST.
      co_return ErrorResponse(req, http::status::method_not_allowed, "method not allowed");
    }
    co_return ErrorResponse(req, http::status::not_found, "not found");
  }

  static bool SameSite(const Request& req) {
    // A browser cannot send a custom header cross-origin without a CORS preflight, and this server
    // never grants one, since no response carries CORS headers.
    if (SV(req["X-Vela-Request"]) != "1") return false;
    const std::string_view site = SV(req["Sec-Fetch-Site"]);
    // A browser that sends Sec-Fetch-Site must say same-origin; a client without that header
    // relies on the Origin check alone.
    if (!site.empty() && site != "same-origin") return false;
    return SameOrigin(req);
  }

  // No Origin (not a browser's cross-origin request) or this server's own.
  static bool SameOrigin(const Request& req) {
    const std::string_view origin = SV(req[http::field::origin]);
    if (origin.empty()) return true;
    const std::string_view host = SV(req[http::field::host]);
    return origin == fmt::format("http://{}", host) || origin == fmt::format("https://{}", host);
  }

  static std::int64_t Number(const Target& t, const char* name, std::int64_t fallback) {
    auto it = t.query.find(name);
    if (it == t.query.end()) return fallback;
    std::int64_t v = fallback;
    // from_chars reads a leading number and leaves v alone on failure, so "12abc" gives 12 and
    // "abc" gives the fallback.
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
    return v;
  }
  static std::string Param(const Target& t, const char* name) {
    auto it = t.query.find(name);
    return it == t.query.end() ? "" : it->second;
  }

  // Pool thread.
  Response DataRoute(const Request& req, const Target& target) {
    // Each route here runs on a worker and may block on the database.
    const std::string& path = target.path;
    if (path == "/healthz") return Health(req);
    if (path == "/metrics") {
      // The source gauges are refreshed from the table just before serialising, so each scrape
      // shows the current counts; a failure leaves the previous values.
      RefreshSourceGauges();
      return MakeResponse(req, http::status::ok, metrics::Serialize(), "text/plain; version=0.0.4; charset=utf-8");
    }
    if (!options.db) return ErrorResponse(req, http::status::service_unavailable, "no database");
    store::DB& db = *options.db;
    auto answer = [&](const act::Result<nlohmann::json>& r) {
      // Store errors, including an unknown filter value, are answered as 400 with their text.
      if (!r) return ErrorResponse(req, http::status::bad_request, r.error().text());
      return JsonResponse(req, http::status::ok, *r);
    };
    if (path == "/api/knowledge/summary") return answer(knowledge::Summary(db));
    if (path == "/api/knowledge/sources") {
      return answer(knowledge::Sources(
          db, {Param(target, "status"), Param(target, "type"), Number(target, "page", 1), Number(target, "per_page", 20)}));
    }
    if (path == "/api/knowledge/pages") {
      return answer(knowledge::Pages(
          db, {Param(target, "type"), Param(target, "category"), Number(target, "page", 1), Number(target, "per_page", 20)}));
    }
    if (path.starts_with("/api/knowledge/pages/")) {
      const auto seg = PathSegments(path, "/api/knowledge/pages/");
      if (seg.size() != 1) return ErrorResponse(req, http::status::not_found, "not found");
      auto page = knowledge::Page(db, options.wiki_root, seg[0]);
      // An unknown page id gives 404; other failures go through answer.
      if (!page && page.error().Is(act::kNotExist)) return ErrorResponse(req, http::status::not_found, page.error().text());
      return answer(page);
    }
    if (path == "/api/knowledge/search") {
      const std::string q = Param(target, "q");
      if (q.empty()) return ErrorResponse(req, http::status::bad_request, "empty query");
      SearchFn run;
      {
        // The function is copied under the lock and called outside it, so a running search never
        // blocks SetSearch.
        std::lock_guard lock(search_mu);
        run = search;
      }
      if (!run) return ErrorResponse(req, http::status::service_unavailable, "知识库搜索暂不可用");
      // The stop token lets a running search end when the server shuts down.
      auto found = run(stopping.get_token(), q);
      if (!found) return ErrorResponse(req, http::status::bad_gateway, found.error().text());
      // The search returns JSON text. A JSON null becomes an empty list, while anything else that
      // is not an array, including unparsable text, is passed back in a 502.
      nlohmann::json hits = nlohmann::json::parse(*found, nullptr, false);
      if (hits.is_null()) hits = nlohmann::json::array();
      if (!hits.is_array()) return ErrorResponse(req, http::status::bad_gateway, *found);
      return JsonResponse(req, http::status::ok, {{"query", q}, {"results", std::move(hits)}});
    }
    return ErrorResponse(req, http::status::not_found, "not found");
  }

  // Pool thread.
  Response RetryRoute(const Request& req, const Target& target) {
    if (!options.db) return ErrorResponse(req, http::status::service_unavailable, "no database");
    const auto seg = PathSegments(target.path, "/api/knowledge/sources/");
    // "/api/knowledge/sources/abc/retry" gives ["abc","retry"]; any other shape is answered with
    // 404.
    if (seg.size() != 2 || seg[1] != "retry") return ErrorResponse(req, http::status::not_found, "not found");
    auto done = knowledge::Retry(*options.db, seg[0]);
    if (done) {
      act::Log("web: source {} queued again by the knowledge page", seg[0]);
      return JsonResponse(req, http::status::ok, {{"id", seg[0]}, {"status", "pending"}});
    }
    // Errors map by kind: an unknown id gives 404, a source that is not failed gives 409, and
    // anything else gives 500.
    if (done.error().Is(act::kNotExist)) return ErrorResponse(req, http::status::not_found, done.error().text());
    if (done.error().Is(knowledge::kNotFailed)) return ErrorResponse(req, http::status::conflict, done.error().text());
    return ErrorResponse(req, http::status::internal_server_error, done.error().text());
  }

  // Pool thread: the sources gauges follow the table at each scrape.
  act::Result<nlohmann::json> RefreshSourceGauges() {
    // Shared by /metrics and /healthz. It returns the summary so Health can report the queues
    // without a second query.
    if (!options.db) return act::Fail(act::Error("no database"));
    auto summary = knowledge::Summary(*options.db);
    if (summary) {
      for (const auto& [status, n] : (*summary)["counts"].items()) metrics::SetSources(status, n.get<std::int64_t>());
    }
    return summary;
  }

  // Pool thread.
  Response Health(const Request& req) {
    nlohmann::json body = {{"status", "ok"}};
    // The server counts as usable only when a database is configured, answers a ping and can be
    // summarised; otherwise the body says why and the status is 503.
    bool usable = false;
    if (!options.db) {
      body["database"] = "not configured";
    } else if (auto ping = options.db->Ping(); !ping) {
      body["database"] = ping.error().text();
    } else if (auto summary = RefreshSourceGauges(); !summary) {
      body["database"] = summary.error().text();
    } else {
      usable = true;
      body["database"] = "ok";
      body["queues"] = {{"sources_pending", (*summary)["counts"]["pending"]},
                        {"sources_processing", (*summary)["counts"]["processing"]},
                        {"requests", metrics::RequestQueueDepth()}};
    }
    // The hub fields are reported whether or not the database is usable.
    body["hub"] = {{"connected", metrics::HubConnected()}};
    if (options.hub) body["hub"]["participants"] = joined.load();
    if (!usable) body["status"] = "unavailable";
    return JsonResponse(req, usable ? http::status::ok : http::status::service_unavailable, body);
  }

  Response Page(const Request& req, const Asset& asset) {
    // Pages get the strict Content-Security-Policy and may not be framed.
    Response res = MakeResponse(req, http::status::ok, std::string(asset.body), asset.type);
    res.set("Content-Security-Policy", BV(kPageCSP));
    res.set("X-Frame-Options", "DENY");
    return res;
  }

  Response HistoryRoute(const Request& req, const Target& target) {
    // Runs on the io thread because the history is never shared with the workers.
    if (!Authorized(req, target, true)) return ErrorResponse(req, http::status::unauthorized, "unauthorized");
    const auto segments = PathSegments(target.path, "/api/history/");
    // "/api/history/general/s1" gives ["general","s1"]; a trailing slash leaves an empty session,
    // which is refused here.
    if (segments.size() != 2 || segments[1].empty()) {
      return ErrorResponse(req, http::status::bad_request, "want /api/history/<channel>/<session>");
    }
    auto messages = history.Messages(segments[0], segments[1]);
    if (!messages) return ErrorResponse(req, http::status::not_found, "session not found");
    return JsonResponse(req, http::status::ok,
                        {{"code", 0},
                         {"data",
                          {{"session_id", segments[1]},
                           {"channel", segments[0]},
                           {"is_compressed", false},
                           {"messages", std::move(*messages)}}}});
  }

  // --- the hub --------------------------------------------------------------

  awaitable<void> RunParticipant(beast::tcp_stream stream, Request req) {
    // The WebSocket's own timeouts replace the stream's: one for the handshake, and one for idle
    // time with keep-alive pings.
    stream.expires_never();
    auto p = std::make_shared<Participant>(std::move(stream));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.limits.request_timeout;
    timeouts.idle_timeout = options.limits.idle;
    timeouts.keep_alive_pings = true;
    p->ws.set_option(timeouts);
    p->ws.read_message_max(options.limits.message_bytes);
    p->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vela"); }));
    beast::error_code ec;
    co_await p->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    p->id = hub::generateUUID();
    // The participant is registered only after a completed handshake, under a fresh id that it
    // learns from the first message.
    participants[p->id] = p;
    Send(p, nlohmann::json{{"type", "connected"}, {"data", {{"participant_id", p->id}}}}.dump());

    beast::flat_buffer buf;
    for (;;) {
      co_await p->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      // Only text messages reach OnMessage; binary ones are read and discarded.
      if (p->ws.got_text()) OnMessage(p, beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    // Leaving removes the participant from routing and from the joined count, and closing stops a
    // pending Write before its next message.
    participants.erase(p->id);
    if (!p->channel.empty()) --joined;
    p->closing = true;
    if (ec == websocket::error::message_too_big) {
      // Beast has already sent the 1009 close frame; wait for no answer.
      beast::get_lowest_layer(p->ws).close();
    }
  }

  void OnMessage(const std::shared_ptr<Participant>& from, const std::string& text) {
    // Handles one message from a participant: "join" sets or clears its channel, and anything else
    // with a typed payload is stamped and relayed.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    if (JsonStr(msg, "type") == "join") {
      std::string channel = NormalizeChannel(JsonStr(msg, "channel"));
      // joined changes only when the channel goes from empty to set, or back again, so switching
      // from one channel to another leaves it unchanged.
      if (from->channel.empty() != channel.empty()) channel.empty() ? --joined : ++joined;
      from->channel = std::move(channel);
      return;
    }
    const nlohmann::json* payload = JsonObj(msg, "payload");
    if (!payload || JsonStr(*payload, "type").empty()) return;
    // The hub, not the sender, says who sent it.
    msg["from"] = from->id;
    // A message without an id, or with a non-integer unix_millis, gets that field from the hub.
    if (JsonStr(msg, "id").empty()) msg["id"] = hub::generateUUID();
    if (!msg.contains("unix_millis") || !msg["unix_millis"].is_number_integer()) msg["unix_millis"] = hub::NowMillis();
    std::string channel = JsonStr(msg, "channel");
    // A message without a channel goes to the sender's joined channel and is recorded under it.
    if (channel.empty()) {
      channel = from->channel;
      msg["channel"] = channel;
    }
    const auto to = msg.find("to");
    // "to" must be absent, null or an array; anything else drops the message.
    if (to != msg.end() && !to->is_null() && !to->is_array()) return;
    // The history sees each relayed message exactly once, before it is sent.
    history.Record(msg);
    const std::string out = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A non-empty "to" sends only to the listed ids, never back to the sender, and skips the
    // channel; an empty array falls through to the channel.
    if (to != msg.end() && to->is_array() && !to->empty()) {
      for (const auto& id : *to) {
        if (!id.is_string()) continue;
        if (auto it = participants.find(id.get<std::string>()); it != participants.end() && it->second != from) {
          Send(it->second, out);
        }
      }
      return;
    }
    // The channel is normalised so that "#general" reaches participants joined as "general".
    const std::string target = NormalizeChannel(channel);
    for (const auto& [id, p] : participants) {
      if (p != from && p->channel == target) Send(p, out);
    }
  }

  // Queues a text message for one participant; a reader that falls too far
  // behind is dropped.
  void Send(const std::shared_ptr<Participant>& p, std::string text) {
    // A closing participant takes no more messages.
    if (p->closing) return;
    // Exceeding queued_bytes closes the socket; the failing read loop in RunParticipant then
    // removes the participant.
    if (p->out_bytes + text.size() > options.limits.queued_bytes) {
      act::Log("web hub: dropping participant {}: {} bytes waiting", p->id, p->out_bytes);
      p->closing = true;
      beast::error_code ec;
      beast::get_lowest_layer(p->ws).socket().close(ec);
      return;
    }
    p->out_bytes += text.size();
    p->out.push_back(std::move(text));
    // At most one Write runs per participant, since a WebSocket allows only one write in flight.
    if (!p->writing) asio::co_spawn(*ioc, Write(p), asio::detached);
  }

  // Drains the queue in order; each message counts against out_bytes until it has been written.
  awaitable<void> Write(std::shared_ptr<Participant> p) {
    p->writing = true;
    beast::error_code ec;
    while (!p->out.empty() && !p->closing) {
      p->ws.text(true);
      co_await p->ws.async_write(asio::buffer(p->out.front()), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      p->out_bytes -= p->out.front().size();
      p->out.pop_front();
    }
    // A write error or closing ends the loop, possibly with messages still queued.
    p->writing = false;
  }

  // Runs on the io thread: closing the acceptor ends Listen, and closing each participant's socket
  // ends its read loop.
  void Shutdown() {
    beast::error_code ec;
    acceptor->close(ec);
    for (auto& [id, p] : participants) {
      p->closing = true;
      beast::get_lowest_layer(p->ws).socket().close(ec);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Checks the listen address and key, starts the workers, binds the acceptor and only then starts
// the io thread, so any failure returns before the io thread exists.
act::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto listen = config::ParseListen(options.listen);
  if (!listen) return act::Fail(listen.error());
  // Any non-loopback address requires a page key.
  if (!listen->loopback && options.key.empty()) {
    return act::Fail(act::Error(
        fmt::format("web.key is required when web.listen ({}) is not a loopback address", options.listen)));
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->host = listen->host;
  impl->ioc.emplace(1);
  // These two workers handle every database and search job.
  for (int i = 0; i < 2; ++i) {
    impl->workers.emplace_back([raw = impl.get()] {
      while (auto job = raw->work.Receive()) (*job)();
    });
  }
  beast::error_code ec;
  const std::string host = listen->host == "localhost" ? "127.0.0.1" : listen->host;
  tcp::endpoint ep(asio::ip::make_address(host, ec), listen->port);
  if (ec) return act::Fail(act::Errorf("web.listen {}: {}", impl->options.listen, ec.message()));
  impl->acceptor.emplace(*impl->ioc);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return act::Fail(act::Errorf("listen on {}: {}", impl->options.listen, ec.message()));
  // The port is read back from the socket, so it is the one actually bound.
  impl->bound_port = impl->acceptor->local_endpoint().port();
  Impl* raw = impl.get();
  asio::co_spawn(*raw->ioc, raw->Listen(), asio::detached);
  // The listening coroutine is spawned before run, so the context has work and does not return at
  // once.
  raw->thread = std::jthread([raw] { raw->ioc->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Impl* impl = impl_.get();
  // Shutdown is posted so it runs on the io thread, which owns the sockets and the participants.
  asio::post(*impl->ioc, [impl] {
    impl->Shutdown();
    impl->ioc->stop();
  });
  impl->thread.join();
  // Once the io thread has ended, a search under way is asked to stop, the channel is closed so
  // idle workers leave, and clear joins them.
  impl->stopping.request_stop();
  impl->work.Close();
  impl->workers.clear();
  // Coroutines still suspended are destroyed with the io context, while the
  // state they point at still lives.
  impl->participants.clear();
  impl->acceptor.reset();
  impl->ioc.reset();
}

std::uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::BaseURL() const {
  std::string host = impl_->host;
  // host is the configured value; IPv6 addresses are bracketed, so "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // Wildcard addresses are replaced with loopback, giving a URL a client can actually open.
  if (host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  return fmt::format("http://{}:{}", host, impl_->bound_port);
}

// Counts only the participants that joined a channel, not every open WebSocket.
std::size_t Server::participants() const { return impl_->joined.load(); }

void Server::SetSearch(SearchFn search) {
  // Takes effect for the next search request; a search already running keeps its own copy.
  std::lock_guard lock(impl_->search_mu);
  impl_->search = std::move(search);
}

}  // namespace web
