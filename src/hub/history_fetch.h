// The hub's history endpoint: GET /api/history/<channel>/<session>?api_key=...
// on the HTTP(S) origin of the hub's WebSocket URL.
//
// Thread-safety: Fetch may be called from several threads at once; each call
// runs its own transfer (httpc), and no lock is held while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/error.h"

namespace hub {

struct HistoryFetchOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);         // whole request
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // TCP + TLS handshake
  std::size_t max_body = 16 << 20;  // a longer answer fails the fetch
};

// How much of an error answer's body goes into the error text.
inline constexpr std::size_t kErrorBodyShown = 512;

class HistoryFetcher {
 public:
  HistoryFetcher(std::string ws_url, std::string api_key, HistoryFetchOptions options = {});
  ~HistoryFetcher();
  HistoryFetcher(const HistoryFetcher&) = delete;
  HistoryFetcher& operator=(const HistoryFetcher&) = delete;

  // The session's messages as the hub stores them (JSON chat messages), or
  // none: when the URL or key is not configured, for a 404, for an empty
  // list. Errors for a bad URL, a transport failure, another status and an
  // undecodable body. The key goes only into the query string, never into a
  // log line or an error text. A stop request aborts the transfer.
  act::Result<std::vector<nlohmann::json>> Fetch(std::stop_token stop, const std::string& channel,
                                                 const std::string& session);

  // The request URL without its query and with any password shown as
  // "xxxxx" (what the log shows); for tests.
  act::Result<std::string> RequestURL(const std::string& channel, const std::string& session) const;

 private:
  act::Result<std::string> BuildURL(const std::string& channel, const std::string& session, bool redact) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes `s` as one URL path segment.
std::string PathEscape(std::string_view s);
// Form-encodes `s` for a query value (blank as "+").
std::string QueryEscape(std::string_view s);

}  // namespace hub
