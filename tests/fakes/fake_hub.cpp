/*
 * Runs a loopback HTTP and WebSocket server for tests that talk to a chat hub, on one Asio
 * io_context driven by a single background thread. Accept passes each connection either to the
 * history handler or, for an upgrade, to the WebSocket path. That path registers the session,
 * sends the connected event, then reads in a loop and records every message. State the test thread
 * reads or sets sits behind one mutex, and each new connection, message and history request
 * signals the condition variable. Public calls that write, close, cancel or set socket options
 * post that work to the io thread and wait for it.
 */
#include "fakes/fake_hub.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Turns each %XX into the byte with that hex value and copies other characters unchanged, so
// "%23general" becomes "#general". A '%' needs two characters after it to be decoded, so "ab%4" is
// copied as is, and '+' is never turned into a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct FakeHub::Impl {
  // One accepted WebSocket. The out queue holds outgoing texts, each with an optional promise that
  // learns whether its write succeeded. writing is true while an async_write is in flight, and
  // index is the session's position in sessions and authorizations.
  struct WsSession {
    explicit WsSession(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    std::deque<std::pair<std::string, std::shared_ptr<std::promise<bool>>>> out;  // io thread
    bool writing = false;
    int index = 0;
  };

  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::jthread thread;
  std::string participant_id;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string connected_event;                                // guarded by mu
  std::vector<std::shared_ptr<WsSession>> sessions;            // guarded by mu
  std::vector<std::string> authorizations;                     // guarded by mu
  std::vector<Received> received;                              // guarded by mu
  // Keyed by channel + "/" + session; the value is the HTTP status and body to answer with.
  std::map<std::string, std::pair<int, std::string>> history;  // guarded by mu
  std::vector<HistoryRequest> history_requests;                // guarded by mu
  std::set<std::string> hanging;                              // guarded by mu: channel/session
  // Streams of hung history requests, held here so they stay open until the destructor closes
  // them.
  std::vector<std::shared_ptr<beast::tcp_stream>> hung;        // io thread

  // Each completion re-arms itself by calling Accept again, so one accept stays pending until an
  // error, such as the destructor closing the acceptor, ends the chain. The stream, buffer and
  // request are shared_ptrs captured by the read handler, which keeps them alive while the first
  // HTTP request is read.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*stream, *buf, *req, [this, stream, buf, req](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (websocket::is_upgrade(*req)) {
          // The socket is moved out of the stream to build the WebSocket, and the upgrade request
          // is passed along so its headers can be read and answered.
          StartWebSocket(std::move(*stream).release_socket(), *req);
        } else {
          ServeHttp(stream, *req);
        }
      });
      Accept();
    });
  }

  // Answers every non-upgrade request, with 404 by default, and closes after the write because
  // keep-alive is off. Only a GET under /api/history/ is recorded: a hanging key gets no answer, a
  // key in history gets its stored status and body, and anything else keeps the 404.
  void ServeHttp(std::shared_ptr<beast::tcp_stream> stream, const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    // The query is the text after the first '?', or empty when there is none.
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req.version());
    res->set(http::field::content_type, "application/json");
    res->keep_alive(false);
    res->body() = R"({"code":404,"message":"not found"})";
    const std::string prefix = "/api/history/";
    if (req.method() == http::verb::get && path.starts_with(prefix)) {
      std::string rest = path.substr(prefix.size());
      std::size_t slash = rest.find('/');
      HistoryRequest hr;
      hr.path = path;
      hr.query = query;
      // Without a slash after the prefix, channel and session stay empty and the lookup key is
      // "/". The session is everything after the first slash, so /api/history/%23general/s1 gives
      // channel "#general", session "s1" and key "#general/s1".
      if (slash != std::string::npos) {
        hr.channel = PercentDecode(rest.substr(0, slash));
        hr.session = PercentDecode(rest.substr(slash + 1));
      }
      for (const auto& field : req) {
        std::string name(field.name_string());
        // Header names are lower-cased so tests can look them up regardless of the client's
        // spelling; a repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hr.headers[name] = std::string(field.value());
      }
      std::lock_guard lock(mu);
      // A hung request is recorded and its stream parked in hung with nothing written, so the
      // client waits until the hub is destroyed.
      if (hanging.contains(hr.channel + "/" + hr.session)) {
        history_requests.push_back(std::move(hr));
        cv.notify_all();
        hung.push_back(stream);
        return;
      }
      if (auto it = history.find(hr.channel + "/" + hr.session); it != history.end()) {
        // The stored int is cast straight to an HTTP status, so an entry set with 503 answers 503.
        res->result(static_cast<http::status>(it->second.first));
        res->body() = it->second.second;
      }
      history_requests.push_back(std::move(hr));
      cv.notify_all();
    }
    res->prepare_payload();
    // Capturing res and stream keeps both alive until the write completes; then the send side is
    // shut down and any error is ignored.
    http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // The Authorization header is copied out before the handshake so it can be stored once the
  // connection is accepted.
  void StartWebSocket(tcp::socket socket, const http::request<http::string_body>& req) {
    auto session = std::make_shared<WsSession>(std::move(socket));
    std::string auth(req[http::field::authorization]);
    session->ws.async_accept(req, [this, session, auth](beast::error_code ec) {
      if (ec) return;
      std::string hello;
      {
        std::lock_guard lock(mu);
        // Index and both appends happen in one locked step, so Authorization(i) and
        // Received::connection refer to the same connection.
        session->index = static_cast<int>(sessions.size());
        sessions.push_back(session);
        authorizations.push_back(auth);
        hello = connected_event;
      }
      cv.notify_all();
      // The connected event is queued before the first read starts, so it is the first message the
      // client gets; its null promise means no one waits for that write.
      Write(session, hello, nullptr);
      Read(session);
    });
  }

  // Keeps one read pending per session. On any error, including a close or a cancel from
  // StopReading, reading stops for good while the session stays in sessions.
  void Read(const std::shared_ptr<WsSession>& session) {
    session->ws.async_read(session->buf, [this, session](beast::error_code ec, std::size_t) {
      if (ec) return;
      Received r;
      r.at = std::chrono::steady_clock::now();
      r.connection = session->index;
      r.text = beast::buffers_to_string(session->buf.data());
      // Clearing the buffer keeps the next message from starting with this one's bytes.
      session->buf.clear();
      // Parsing without exceptions leaves a discarded value for text that is not JSON.
      r.json = nlohmann::json::parse(r.text, nullptr, false);
      {
        std::lock_guard lock(mu);
        received.push_back(std::move(r));
      }
      cv.notify_all();
      Read(session);
    });
  }

  // io thread
  void Write(const std::shared_ptr<WsSession>& session, std::string text, std::shared_ptr<std::promise<bool>> done) {
    // Must run on the io thread. It appends to out and starts a write only when none is in flight,
    // so texts go out in queue order and never two at once.
    session->out.emplace_back(std::move(text), std::move(done));
    if (!session->writing) WriteNext(session);
  }

  void WriteNext(const std::shared_ptr<WsSession>& session) {
    session->writing = true;
    session->ws.text(true);
    // The buffer points into out.front(), which is not popped until the handler runs, and deque
    // appends do not move existing elements. The promise gets true on success and false on any
    // error, then the next queued text is written.
    session->ws.async_write(asio::buffer(session->out.front().first), [this, session](beast::error_code ec, std::size_t) {
      if (auto done = session->out.front().second) done->set_value(!ec);
      session->out.pop_front();
      if (session->out.empty()) {
        session->writing = false;
      } else {
        WriteNext(session);
      }
    });
  }

  // The most recently accepted WebSocket, even if it has since closed, or null before the first
  // connection.
  std::shared_ptr<WsSession> Latest() {
    std::lock_guard lock(mu);
    return sessions.empty() ? nullptr : sessions.back();
  }
};

// Port 0 lets the OS pick a free port, which port() reads back. The accept is queued before the
// thread starts, so run() has pending work and does not return at once.
FakeHub::FakeHub(std::string participant_id)
    : participant_id_(std::move(participant_id)), impl_(std::make_unique<Impl>()) {
  impl_->participant_id = participant_id_;
  impl_->connected_event = nlohmann::json{{"type", "connected"}, {"data", {{"participant_id", participant_id_}}}}.dump();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->Accept();
  Impl* impl = impl_.get();
  impl_->thread = std::jthread([impl] { impl->ioc.run(); });
}

// Closing runs on the io thread, which owns the acceptor and sockets, and makes pending accepts,
// reads and hung requests fail so their chains end. The context is stopped and the thread joined
// only after that close has run, and the wait keeps the stack promise alive until then.
FakeHub::~FakeHub() {
  Impl* impl = impl_.get();
  std::promise<void> closed;
  asio::post(impl->ioc, [impl, &closed] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lock(impl->mu);
    for (auto& s : impl->sessions) beast::get_lowest_layer(s->ws).socket().close(ec);
    for (auto& h : impl->hung) h->socket().close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  impl->ioc.stop();
  impl->thread.join();
}

int FakeHub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHub::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }

void FakeHub::SetConnectedEvent(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->connected_event = std::move(text);
}

int FakeHub::connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

bool FakeHub::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Rechecks the count each time StartWebSocket notifies; returns false if it is still below n at
  // timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(impl_->sessions.size()) >= n; });
}

std::string FakeHub::Authorization(int i) const {
  std::lock_guard lock(impl_->mu);
  // An index at or past the number of connections gives "".
  return i < static_cast<int>(impl_->authorizations.size()) ? impl_->authorizations[i] : "";
}

std::vector<FakeHub::Received> FakeHub::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool FakeHub::WaitUntil(const std::function<bool(const std::vector<Received>&)>& done,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Woken by every recorded message; done is rechecked each time with mu held.
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->received); });
}

namespace {
// The is_object checks come first because value() throws on a non-object; a missing session_id or
// payload.type then falls back to "" and fails the match.
bool IsChatOf(const nlohmann::json& j, const std::string& session) {
  return j.is_object() && j.value("session_id", "") == session && j.contains("payload") &&
         j["payload"].is_object() && j["payload"].value("type", "") == "chat";
}
}  // namespace

std::vector<nlohmann::json> FakeHub::Envelopes(const std::string& session) const {
  std::vector<nlohmann::json> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->received) {
    if (IsChatOf(r.json, session)) out.push_back(r.json);
  }
  return out;
}

bool FakeHub::WaitForEnvelopes(const std::string& session, std::size_t n, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::vector<Received>& all) {
        std::size_t count = 0;
        // Counts matching envelopes among everything received so far, including messages that
        // arrived before the wait began.
        for (const auto& r : all) count += IsChatOf(r.json, session);
        return count >= n;
      },
      timeout);
}

bool FakeHub::WaitForStatus(const std::string& session, const std::string& status, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::vector<Received>& all) {
        for (const auto& r : all) {
          if (IsChatOf(r.json, session) && r.json["payload"]["data"].is_object() &&
              r.json["payload"]["data"].value("status", "") == status) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

// Queues the text on the io thread and blocks up to 10 seconds for the write's result. The promise
// is shared with the posted work, so a write finishing after a timeout still has a live promise to
// set.
bool FakeHub::Send(const std::string& text) {
  auto session = impl_->Latest();
  if (!session) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, session, text, done] { impl->Write(session, text, done); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return result.get();
}

bool FakeHub::SendChat(const std::string& session, const std::string& from, const std::string& content,
                       const std::string& from_username, const std::string& channel) {
  // The id is "m-" + session, so every chat SendChat sends for one session carries the same id; to
  // lists only this hub's participant id.
  nlohmann::json env = {{"id", "m-" + session}, {"channel", channel}, {"session_id", session},
                        {"from", from},        {"from_username", from_username},
                        {"to", {participant_id_}}, {"unix_millis", 1700000000000},
                        {"payload", {{"type", "chat"}, {"data", {{"role", "user"}, {"content", content}}}}}};
  return Send(env.dump());
}

bool FakeHub::SendStop(const std::string& session, const std::string& from) {
  // Stop envelopes always use channel #general, a null to and an empty data object.
  nlohmann::json env = {{"id", "s-" + session}, {"channel", "#general"}, {"session_id", session},
                        {"from", from},        {"to", nullptr},         {"unix_millis", 1700000000000},
                        {"payload", {{"type", "stop_stream"}, {"data", nlohmann::json::object()}}}};
  return Send(env.dump());
}

void FakeHub::CloseLatest(std::uint16_t code, const std::string& reason) {
  auto session = impl_->Latest();
  if (!session) return;
  // Does not wait: the closing handshake completes only when the client reads.
  asio::post(impl_->ioc, [session, code, reason] {
    // Any numeric code is cast through as the close code, and the completion handler ignores
    // errors.
    session->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                            [session](beast::error_code) {});
  });
}

void FakeHub::StopReading() {
  auto session = impl_->Latest();
  if (!session) return;
  std::promise<void> done;
  asio::post(impl_->ioc, [session, &done] {
    // Cancelling the pending read leaves the socket open and unread.
    beast::error_code ec;
    beast::get_lowest_layer(session->ws).socket().cancel(ec);
    done.set_value();
  });
  // Waiting makes the cancel take effect before StopReading returns; done may live on the stack
  // because of this wait.
  done.get_future().wait();
}

void FakeHub::SetReceiveBuffer(int bytes) {
  std::promise<void> done;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, bytes, &done] {
    beast::error_code ec;
    // Errors are ignored; the call returns once the io thread has applied the option to the
    // acceptor.
    impl->acceptor.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
    done.set_value();
  });
  done.get_future().wait();
}

void FakeHub::HangHistory(const std::string& channel, const std::string& session) {
  std::lock_guard lock(impl_->mu);
  // Uses the same channel/session key as ServeHttp, and a hanging key wins over any SetHistory
  // answer for that pair.
  impl_->hanging.insert(channel + "/" + session);
}

void FakeHub::SetHistory(const std::string& channel, const std::string& session, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  // A later call for the same pair replaces the earlier answer.
  impl_->history[channel + "/" + session] = {status, std::move(body)};
}

std::vector<FakeHub::HistoryRequest> FakeHub::history_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->history_requests;
}

// Wraps the messages in the success shape, with code 0 and is_compressed false.
std::string HistoryBody(const std::string& channel, const std::string& session, const nlohmann::json& messages) {
  return nlohmann::json{{"code", 0},
                        {"data", {{"session_id", session}, {"channel", channel}, {"is_compressed", false}, {"messages", messages}}}}
      .dump();
}

}  // namespace fakes
