// A test participant of the built-in hub: a WebSocket client that reads JSON
// messages with a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "act/sync.h"
#include "hub/connection.h"

namespace web::testing {

// A client owns its HubConnection and is made only through Dial, which also waits for the hub's
// first message.
class WsClient {
 public:
  // Fails when dialing fails or when no message arrives within Next's default 10 seconds; the
  // first message's data.participant_id becomes id.
  static act::Result<std::unique_ptr<WsClient>> Dial(const std::string& url, const std::string& bearer = "") {
    hub::DialOptions o;
    o.url = url;
    o.bearer_token = bearer;
    // Messages up to 1 MiB (1,048,576 bytes).
    o.read_limit = 1 << 20;
    auto conn = hub::HubConnection::Dial(o);
    if (!conn) return act::Fail(conn.error());
    auto c = std::unique_ptr<WsClient>(new WsClient(std::move(*conn)));
    auto hello = c->Next();
    if (!hello) return act::Fail(act::Error("no connected event"));
    c->id = (*hello)["data"]["participant_id"].get<std::string>();
    return c;
  }

  // The next message; nullopt after `timeout` or when the connection ended.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::stop_source deadline;
    // The timer stops the read through deadline once SleepFor returns true; when Read returns
    // first, the jthread's destructor asks the timer to stop and joins it.
    std::jthread timer([&](std::stop_token st) {
      if (act::SleepFor(st, timeout)) deadline.request_stop();
    });
    auto r = conn_->Read(deadline.get_token());
    if (!r || !*r) {
      // Only a failure carried inside Read's result is recorded in last_error; an outer failure
      // returns nullopt and leaves it as it was.
      if (r) last_error = r->error().text();
      return std::nullopt;
    }
    // Parsed without exceptions: text that is not JSON comes back as a discarded value instead of
    // throwing.
    return nlohmann::json::parse(**r, nullptr, false);
  }

  // Reads until a chat envelope of `session` with `status` arrives; returns
  // every chat envelope of `session` read on the way, that one included.
  std::vector<nlohmann::json> Until(const std::string& session, const std::string& status,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<nlohmann::json> out;
    // One deadline covers the whole loop; each Next gets just the time that remains.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) break;
      // Messages of other sessions are dropped, not returned.
      if (m->value("session_id", "") != session) continue;
      out.push_back(*m);
      if ((*m)["payload"]["data"].value("status", "") == status) break;
    }
    return out;
  }

  act::Status Send(const nlohmann::json& j) { return conn_->Send(j.dump()); }
  act::Status Join(const std::string& channel) { return Send({{"type", "join"}, {"channel", channel}}); }
  act::Status Chat(const std::string& session, const std::string& text, nlohmann::json to = nullptr,
                   const std::string& channel = "#general") {
    // Each chat has the fixed id "m1", sender "someone-else" and unix_millis 1; to stays null
    // unless given.
    return Send({{"id", "m1"},
                 {"channel", channel},
                 {"session_id", session},
                 {"from", "someone-else"},
                 {"from_username", "alice"},
                 {"to", std::move(to)},
                 {"unix_millis", 1},
                 {"payload", {{"type", "chat"}, {"data", {{"role", "user"}, {"content", text}}}}}});
  }
  // 1000 is the WebSocket normal-closure code, sent with a two-second limit.
  void Close() { conn_->Close(1000, "bye", std::chrono::seconds(2)); }

  std::string id;
  std::string last_error;

 private:
  explicit WsClient(std::shared_ptr<hub::HubConnection> c) : conn_(std::move(c)) {}
  std::shared_ptr<hub::HubConnection> conn_;
};

}  // namespace web::testing
