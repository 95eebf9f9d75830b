// FakeHub — a chat hub on 127.0.0.1 (port 0) for tests and benchmarks.
//
// One port serves both faces of the hub: GET /ws upgrades to a WebSocket
// (the hub's event stream) and GET /api/history/<channel>/<session> answers
// from a table the test fills. On every new WebSocket the hub first sends the
// connected event; everything a client sends is recorded with its arrival
// time. Tests drive the hub from their own thread: Send/SendChat/SendStop go
// to the latest connection.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class FakeHub {
 public:
  struct Received {
    int connection = 0;  // 0 for the first WebSocket, 1 for the next, ...
    std::string text;
    nlohmann::json json;  // discarded value when the text is not JSON
    std::chrono::steady_clock::time_point at;
  };
  struct HistoryRequest {
    std::string path;   // as sent, percent-encoded
    std::string query;  // as sent
    std::string channel, session;  // decoded path segments
    std::map<std::string, std::string> headers;  // lower-case names
  };

  explicit FakeHub(std::string participant_id = "agent-pid");
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  int port() const;
  std::string ws_url() const;  // ws://127.0.0.1:<port>/ws
  const std::string& participant_id() const { return participant_id_; }

  // The first message of every new connection. Default:
  // {"type":"connected","data":{"participant_id":<participant_id>}}.
  void SetConnectedEvent(std::string text);

  int connections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The Authorization header of connection `i` ("" when absent).
  std::string Authorization(int i) const;

  std::vector<Received> received() const;
  // Waits until `done` holds for everything received so far. `done` runs
  // under the hub's lock: it must not call the hub.
  bool WaitUntil(const std::function<bool(const std::vector<Received>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Parsed chat envelopes received for `session` (payload.type "chat").
  std::vector<nlohmann::json> Envelopes(const std::string& session) const;
  // Waits until `n` chat envelopes of `session` have arrived.
  bool WaitForEnvelopes(const std::string& session, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until an envelope of `session` has payload.data.status == status.
  bool WaitForStatus(const std::string& session, const std::string& status,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a text message on the latest connection; false when there is none
  // or the write failed.
  bool Send(const std::string& text);
  bool SendChat(const std::string& session, const std::string& from, const std::string& content,
                const std::string& from_username = "alice", const std::string& channel = "#general");
  bool SendStop(const std::string& session, const std::string& from = "user-1");
  // Starts closing the latest connection with a close frame (does not wait).
  void CloseLatest(std::uint16_t code = 1000, const std::string& reason = "bye");
  // The latest connection stays open but is never read again: pings go
  // unanswered and, once the socket buffers are full, the client's writes
  // stall. The hub sends nothing more on it either.
  void StopReading();
  // Socket receive buffer of connections accepted from now on (small values
  // make a client's writes stall soon once the hub stops reading).
  void SetReceiveBuffer(int bytes);

  // Answer of the history endpoint for (channel, session); unknown pairs get 404.
  void SetHistory(const std::string& channel, const std::string& session, int status, std::string body);
  // Requests for (channel, session) are recorded but never answered (until
  // the hub is destroyed).
  void HangHistory(const std::string& channel, const std::string& session);
  std::vector<HistoryRequest> history_requests() const;

  struct Impl;

 private:
  std::string participant_id_;
  std::unique_ptr<Impl> impl_;
};

// A history answer of the hub holding `messages` (each a chat message JSON).
std::string HistoryBody(const std::string& channel, const std::string& session, const nlohmann::json& messages);

}  // namespace fakes
