/*
 * Implements HubConnection over a Boost.Beast WebSocket stream, plain or TLS, with every socket
 * operation running on one io thread per connection. Dial parses the URL, builds an Impl, starts
 * the thread, runs the DialSteps coroutine on it and blocks on a promise for the outcome. Read
 * hands its result through a one-slot channel held in pending_read, so an abandoned Read's result
 * goes to the next Read. Writes and close frames queue in `outgoing` and go out one at a time
 * through WriteNext, each watched by a timer that shuts the socket after send_timeout. The
 * destructor posts a shutdown and joins the thread.
 */
#include "hub/connection.h"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "act/gofmt.h"
#include "act/sync.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ParsedURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

act::Result<ParsedURL> ParseWsURL(const std::string& url) {
  ParsedURL out;
  std::string_view rest = url;
  if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    out.tls = true;
  } else {
    return act::Fail(act::Error(fmt::format("malformed ws or wss URL: {}", url)));
  }
  // The authority ends at the first slash or question mark; with neither, all of the rest is
  // authority.
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A query with no path still needs a request target that starts with a slash.
  if (out.target.starts_with('?')) out.target.insert(0, "/");
  // Userinfo is dropped up to the last '@', so an '@' inside it does not split the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 literal keeps the colons inside the brackets out of the port; text after ']'
  // that doesn't start with ':' is ignored.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return act::Fail(act::Error("invalid WebSocket URL: bad IPv6 host"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else {
    // With no colon, substr(0, npos) takes the whole authority as host.
    std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return act::Fail(act::Error("invalid WebSocket URL: missing host"));
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

// One queued item: a text message, or a close frame when `close` is set.
struct Outgoing {
  std::string text;
  bool close = false;
  websocket::close_reason reason;
  std::function<void(beast::error_code)> done;  // io thread
};

using ReadChannel = act::Channel<act::Result<std::string>>;

}  // namespace

// Exactly one of plain and tls is set by Dial. The work guard keeps ioc.run() from returning while
// nothing is queued.
struct HubConnection::Impl {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Declared before `tls`, so the stream that refers to it is destroyed first.
  std::optional<ssl::context> tls_ctx;
  tcp::resolver resolver{ioc};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  std::size_t read_limit = kTransportReadLimit;
  std::chrono::milliseconds send_timeout{0};
  std::chrono::milliseconds ping_interval{0};

  // io thread only
  beast::flat_buffer read_buf;
  // While `writing` is true, the front entry is the write in flight and must stay in place.
  std::deque<Outgoing> outgoing;
  bool writing = false;
  asio::steady_timer write_timer{ioc};
  // Bumped when a write starts and when it finishes, so a timer handler from an earlier write
  // finds a different value and does nothing.
  std::uint64_t write_seq = 0;  // the write the timer watches
  // Once set it stays set, so ReadError and WriteResult report the timeout rather than the socket
  // error the shutdown caused.
  bool write_timed_out = false;  // a write exceeded send_timeout; the socket is shut

  std::mutex mu;
  // Kept until a Read receives the result, so a Read abandoned by stop does not start a second
  // async_read while one is pending.
  std::shared_ptr<ReadChannel> pending_read;  // guarded by mu

  std::jthread thread;

  template <class F>
  void With(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }

  // io thread: tear the socket down; pending operations end with errors.
  void Shut() {
    beast::error_code ec;
    With([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
  }

  act::Error WriteTimeout() const {
    return act::Error(fmt::format("websocket write: no progress for {}, hub not reading", act::FormatDuration(send_timeout)));
  }

  // The order matters: after a write timeout the shut socket also fails the read, and the timeout
  // is the cause to report. Example: with read_limit 1048576 an oversized message reads "read
  // limited at 1048577 bytes".
  act::Error ReadError(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big) return act::Errorf("read limited at {} bytes", read_limit + 1);
    if (write_timed_out) return WriteTimeout();
    if (ec == beast::error::timeout) {
      return act::Error(fmt::format("websocket read: no pong or message within {} of a ping", act::FormatDuration(ping_interval)));
    }
    // The peer's close frame: code 1000 gets the kClosedNormally code so callers can tell a normal
    // close from a failure.
    if (ec == websocket::error::closed) {
      websocket::close_reason reason;
      With([&](auto& ws) { reason = ws.reason(); });
      std::string text = fmt::format("websocket: close {}", static_cast<unsigned>(reason.code));
      if (!reason.reason.empty()) text += fmt::format(": {}", std::string(reason.reason.data(), reason.reason.size()));
      act::Error err(std::move(text));
      if (reason.code == websocket::close_code::normal) err = std::move(err).WithCode(std::string(kClosedNormally));
      return err;
    }
    return act::Error(fmt::format("websocket read: {}", ec.message()));
  }

  // Requires a non-empty queue; starts the front item.
  void WriteNext() {
    writing = true;
    Outgoing& front = outgoing.front();
    std::uint64_t seq = ++write_seq;
    // Close frames are not timed here; Close bounds its own wait through Enqueue.
    if (send_timeout.count() > 0 && !front.close) {
      write_timer.expires_after(send_timeout);
      write_timer.async_wait([this, seq](beast::error_code ec) {
        // A cancelled timer reports an error. The flag and sequence checks drop an expiry that was
        // already queued when its write finished.
        if (ec || !writing || write_seq != seq) return;
        write_timed_out = true;
        Shut();
      });
    }
    // Bumping write_seq and cancelling the timer come first so no late expiry shuts the socket.
    // The item is popped before `done` runs, then the next write starts or `writing` is cleared.
    auto finish = [this](beast::error_code ec, std::size_t = 0) {
      ++write_seq;
      write_timer.cancel();
      auto done = std::move(outgoing.front().done);
      outgoing.pop_front();
      if (done) done(ec);
      if (outgoing.empty()) {
        writing = false;
      } else {
        WriteNext();
      }
    };
    With([&](auto& ws) {
      if (front.close) {
        ws.async_close(front.reason, [finish](beast::error_code ec) mutable { finish(ec); });
      } else {
        // The text buffer stays valid: push_back on a deque does not move existing elements, and
        // finish pops the item only after the write ends.
        ws.async_write(asio::buffer(front.text), finish);
      }
    });
  }

  // Any thread: queue one outgoing frame.
  void Post(Outgoing item) {
    // Posted so the queue and the `writing` flag are only touched on the io thread.
    asio::post(ioc, [this, item = std::move(item)]() mutable {
      outgoing.push_back(std::move(item));
      if (!writing) WriteNext();
    });
  }

  // Any thread but the io thread: queue one outgoing frame and wait for it.
  beast::error_code Enqueue(Outgoing item, std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    // The promise is shared because on timeout the callback runs after Enqueue has returned and
    // sets a value nobody reads.
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = promise->get_future();
    item.done = [promise](beast::error_code ec) { promise->set_value(ec); };
    Post(std::move(item));
    // On timeout the item stays queued; it is not cancelled.
    if (wait && result.wait_for(*wait) != std::future_status::ready) return asio::error::timed_out;
    return result.get();
  }

  // io thread: the outcome of a write as the callers see it.
  act::Status WriteResult(const beast::error_code& ec) const {
    if (!ec) return {};
    if (write_timed_out) return act::Fail(WriteTimeout());
    return act::Fail(act::Error(fmt::format("websocket write: {}", ec.message())));
  }

  // Each step records its name in `stage` before it runs, so Dial's error names the failing step.
  // Dial waits for the coroutine to finish, which keeps the string alive. Failures arrive as
  // exceptions thrown by use_awaitable.
  asio::awaitable<void> DialSteps(ParsedURL url, std::string token, std::string* stage) {
    *stage = fmt::format("dial tcp {}:{}", url.host, url.port);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    // The Host header: an IPv6 literal keeps its brackets.
    std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    // The port appears in Host only when it is not the scheme's default; for example, wss on 8443
    // gives "host:8443".
    if ((url.tls && url.port != "443") || (!url.tls && url.port != "80")) host += ":" + url.port;
    auto handshake = [&](auto& ws) -> asio::awaitable<void> {
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
      // Disabling Nagle sends small frames without delay.
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ws)>, TlsWs>) {
        *stage = fmt::format("tls handshake with {}", url.host);
        // SNI names the host so the server presents its certificate for it; host_name_verification
        // then checks that certificate against url.host. An SNI failure throws with the OpenSSL
        // error.
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str())) {
          throw boost::system::system_error(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
      }
      *stage = fmt::format("websocket handshake with {}", host);
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = std::chrono::seconds(30);
      // Example: a 30 s ping_interval gives a 60 s idle_timeout; Beast pings after 30 s of silence
      // and fails the read with timeout after another 30 s.
      if (ping_interval.count() > 0) {
        // A ping after half the idle time; the stream fails when nothing
        // arrives in the other half.
        timeouts.idle_timeout = ping_interval * 2;
        timeouts.keep_alive_pings = true;
      } else {
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
      }
      ws.set_option(timeouts);
      // A longer message fails the read with message_too_big, which ReadError reports with the
      // limit.
      ws.read_message_max(read_limit);
      ws.text(true);
      // The Authorization header is added to the upgrade request only when a token was given.
      if (!token.empty()) {
        ws.set_option(websocket::stream_base::decorator(
            [token](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
      }
      co_await ws.async_handshake(host, url.target, asio::use_awaitable);
    };
    if (tls) {
      co_await handshake(*tls);
    } else {
      co_await handshake(*plain);
    }
  }
};

HubConnection::HubConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Posting the shutdown before releasing the work guard makes ioc.stop() end run() even while
// timers are armed.
HubConnection::~HubConnection() {
  Impl* impl = impl_.get();
  // Nobody waits on this connection any more. Stop the io thread right after
  // the socket is shut instead of letting it run until every timer fires: a
  // failed WebSocket handshake leaves its 30 s timer armed.
  asio::post(impl->ioc, [impl] {
    impl->resolver.cancel();
    impl->Shut();
    impl->ioc.stop();
  });
  impl->work.reset();
  // After the join no handler can touch the Impl that is about to be freed.
  if (impl->thread.joinable()) impl->thread.join();
}

act::Result<std::shared_ptr<HubConnection>> HubConnection::Dial(const DialOptions& options, std::stop_token stop) {
  auto url = ParseWsURL(options.url);
  if (!url) return act::Fail(url.error());
  // URL errors and an early stop return before any thread is started.
  if (stop.stop_requested()) return act::Fail(act::Error("dial cancelled", std::string(act::kCanceled)));
  auto impl = std::make_unique<Impl>();
  impl->read_limit = options.read_limit;
  impl->send_timeout = options.send_timeout;
  impl->ping_interval = options.ping_interval;
  if (url->tls) {
    impl->tls_ctx.emplace(ssl::context::tls_client);
    beast::error_code ec;
    // An error finding the system's certificates is ignored, but a CA file that fails to load
    // fails the dial.
    impl->tls_ctx->set_default_verify_paths(ec);
    if (!options.ca_file.empty()) {
      impl->tls_ctx->load_verify_file(options.ca_file, ec);
      if (ec) return act::Fail(act::Errorf("load CA file {}: {}", options.ca_file, ec.message()));
    }
    impl->tls_ctx->set_verify_mode(ssl::verify_peer);
    impl->tls = std::make_unique<TlsWs>(impl->ioc, *impl->tls_ctx);
  } else {
    impl->plain = std::make_unique<PlainWs>(impl->ioc);
  }
  Impl* raw = impl.get();
  // The raw pointer stays valid because `conn` takes ownership of the Impl right after.
  raw->thread = std::jthread([raw] { raw->ioc.run(); });
  // From here on the connection object owns the io thread, so every exit
  // path joins it.
  std::shared_ptr<HubConnection> conn(new HubConnection(std::move(impl)));

  // The completion handler gets a null exception_ptr on success, else the exception DialSteps
  // threw.
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  std::future<std::exception_ptr> result = done->get_future();
  std::string stage;
  asio::co_spawn(raw->ioc, raw->DialSteps(*url, options.bearer_token, &stage),
                 [done](std::exception_ptr e) { done->set_value(e); });
  std::exception_ptr failure;
  {
    // If stop is already requested, the callback runs at once. Otherwise a stop cancels the
    // resolve and shuts the socket on the io thread, so the pending step fails. The scope ends
    // before Dial returns, so the callback cannot fire later.
    std::stop_callback on_stop(stop, [raw] {
      asio::post(raw->ioc, [raw] {
        raw->resolver.cancel();
        raw->Shut();
      });
    });
    failure = result.get();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // A stop makes any step fail with a socket error; checking it tells a cancellation from a
      // network failure.
      if (stop.stop_requested()) return act::Fail(act::Error(fmt::format("{}: dial cancelled", stage)).WithCode(std::string(act::kCanceled)));
      return act::Fail(act::Error(fmt::format("{}: {}", stage, e.code().message())));
    } catch (const std::exception& e) {
      return act::Fail(act::Error(fmt::format("{}: {}", stage, e.what())));
    }
  }
  // On every failure path `conn` is dropped here, and its destructor joins the io thread.
  return conn;
}

// The first caller creates the one-slot channel and posts the async_read; a Read while that read
// is still unclaimed reuses the channel. Example: stop fires, nullopt returns, and the next Read
// receives the result already in the channel.
std::optional<act::Result<std::string>> HubConnection::Read(std::stop_token stop) {
  Impl* impl = impl_.get();
  std::shared_ptr<ReadChannel> channel;
  bool start = false;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->pending_read) {
      impl->pending_read = std::make_shared<ReadChannel>(1);
      start = true;
    }
    channel = impl->pending_read;
  }
  if (start) {
    asio::post(impl->ioc, [impl, channel] {
      // Cleared so a message does not carry the previous one's bytes.
      impl->read_buf.clear();
      impl->With([&](auto& ws) {
        ws.async_read(impl->read_buf, [impl, channel](beast::error_code ec, std::size_t) {
          if (ec) {
            channel->TrySend(act::Fail(impl->ReadError(ec)));
          } else {
            channel->TrySend(beast::buffers_to_string(impl->read_buf.data()));
          }
        });
      });
    });
  }
  // An empty result means stop came first; pending_read is left set for the next Read.
  auto result = channel->Receive(stop);
  if (!result) return std::nullopt;
  std::lock_guard lock(impl->mu);
  // Reset only after a result is taken, so the next Read starts a fresh async_read.
  impl->pending_read.reset();
  return result;
}

// Blocks until the write's callback runs on the io thread.
act::Status HubConnection::Send(std::string text) {
  auto promise = std::make_shared<std::promise<act::Status>>();
  std::future<act::Status> result = promise->get_future();
  SendAsync(std::move(text), [promise](act::Status status) { promise->set_value(std::move(status)); });
  return result.get();
}

void HubConnection::SendAsync(std::string text, std::function<void(act::Status)> done) {
  Outgoing item;
  item.text = std::move(text);
  Impl* impl = impl_.get();
  // WriteResult runs on the io thread, so it sees write_timed_out as the write handlers left it.
  item.done = [impl, done = std::move(done)](beast::error_code ec) {
    if (done) done(impl->WriteResult(ec));
  };
  impl->Post(std::move(item));
}

// The close frame queues behind pending writes. Enqueue waits at most `wait` for the closing
// handshake, then the posted Shut closes the socket even if the peer never answered.
void HubConnection::Close(std::uint16_t code, const std::string& reason, std::chrono::milliseconds wait) {
  Outgoing item;
  item.close = true;
  item.reason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  impl_->Enqueue(std::move(item), wait);
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] { impl->Shut(); });
}

}  // namespace hub
