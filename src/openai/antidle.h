// The HTTP client of the model clients: no overall time limit on a request,
// but a limit on silence. A reply that receives no byte for longer than the
// idle limit, while its headers are awaited (counted from the start of the
// request) or in its body, is cut off and the transfer fails with
// IdleTimeoutError ("idle timeout: no data received for 1m0s"). The stop
// token cancels the request at any time.
//
// Built on libcurl's multi interface: the transfer's progress callback checks
// the idle clock and the stop token and aborts the transfer, and a stop
// request wakes the transfer's poll at once, so cancellation is prompt. The
// body is handed to a sink as it arrives, on the calling thread; nothing is
// thrown across curl's callbacks (a sink's raised failure becomes the
// request's error). Connections are kept and reused between requests of one
// client. TLS uses the system's certificate store.
//
// Thread-safety: Do may run on several threads at once; each call has its own
// transfer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"

namespace openai {

inline constexpr std::string_view kIdleTimeout = "idle_timeout";
inline constexpr std::string_view kBodyComplete = "body_complete";

// "idle timeout: no data received for <idle>" (Go-style duration: 1m0s),
// with the codes kIdleTimeout.
act::Error IdleTimeoutError(std::chrono::nanoseconds idle);

struct HTTPRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overall limit of the whole request; zero means none (the chat client sets none).
  std::chrono::milliseconds timeout{0};
};

struct HTTPStatus {
  long code = 0;
  std::string status;  // the status line without the protocol: "200 OK", "401 Unauthorized"
};

// Receives each piece of the body as it arrives, with the reply's status. An
// error ends the transfer and becomes the result of Do, except an error with
// the code kBodyComplete: the sink has read all it wants, the transfer is
// closed and Do succeeds.
using BodySink = std::function<act::Status(const HTTPStatus& status, std::string_view data)>;

class HTTPClient {
 public:
  // idle <= 0: bodies are not watched at all.
  explicit HTTPClient(std::chrono::nanoseconds idle);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  std::chrono::nanoseconds idle() const { return idle_; }

  // Sends the request and feeds the body to `sink`. Returns the status when
  // the whole body was received, whatever the code. Errors: the transport's
  // ("Post \"<url>\": <reason>"), "context canceled" (code act::kCanceled),
  // IdleTimeoutError, a body cut short, or the sink's error unchanged.
  // `seen`, when given, receives the status whenever the headers arrived,
  // also when the body then fails.
  act::Result<HTTPStatus> Do(std::stop_token stop, const HTTPRequest& request, const BodySink& sink,
                             HTTPStatus* seen = nullptr);

 private:
  struct Pool;
  const std::chrono::nanoseconds idle_;
  std::unique_ptr<Pool> pool_;
};

// An HTTP client without an overall time limit whose reply bodies fail after
// `idle` of silence.
std::shared_ptr<HTTPClient> NewHTTPClientWithIdleTimeout(std::chrono::nanoseconds idle);

}  // namespace openai
