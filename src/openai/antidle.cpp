#include "openai/antidle.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "act/assert.h"
#include "act/gofmt.h"

namespace openai {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "Post", "Get": the method as Go's client names it in its errors.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Why a transfer was aborted from one of our callbacks.
enum class Abort { kNone, kCanceled, kIdle, kSink };

// The state one transfer shares with its callbacks. Everything runs on the
// thread of Do: curl calls back from curl_multi_perform.
struct Transfer {
  std::stop_token stop;
  std::chrono::nanoseconds idle{0};
  const BodySink* sink = nullptr;

  HTTPStatus status;
  bool headers_done = false;
  Clock::time_point last_data;  // valid once headers_done
  Abort abort = Abort::kNone;
  std::optional<act::Error> sink_error;

  // True when the body has been silent for longer than the idle limit.
  bool Idle(Clock::time_point now) const {
    return idle.count() > 0 && headers_done && now - last_data > idle;
  }
};

void ReadHeaderLine(Transfer* t, std::string_view line);

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  try {
    ReadHeaderLine(static_cast<Transfer*>(user), std::string_view(data, n));
    return n;
  } catch (...) {
    (void)act::CurrentFailure();
    return 0;  // aborts the transfer
  }
}

void ReadHeaderLine(Transfer* t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
    t->status = {};
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    long code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    std::string_view reason = rest.substr(i);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    t->status.code = code;
    if (reason.empty()) reason = ReasonPhrase(code);
    t->status.status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  } else if (line.empty() && t->status.code >= 200) {
    // The blank line that ends the final header block: the body starts now.
    t->headers_done = true;
    t->last_data = Clock::now();
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->headers_done = true;
  t->last_data = Clock::now();
  if (t->sink == nullptr || !*t->sink) return n;
  try {
    act::Status ok = (*t->sink)(t->status, std::string_view(data, n));
    if (ok) return n;
    t->sink_error = ok.error();
  } catch (...) {
    t->sink_error = act::CurrentFailure();
  }
  t->abort = Abort::kSink;
  return 0;  // anything but n aborts the transfer
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->abort = Abort::kCanceled;
    return 1;
  }
  if (t->Idle(Clock::now())) {
    t->abort = Abort::kIdle;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

}  // namespace

// Idle multi handles, each with its own connection cache, so that requests of
// one client reuse connections.
struct HTTPClient::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) {
    std::lock_guard lock(mu);
    if (idle.size() < 4) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
};

act::Error IdleTimeoutError(std::chrono::nanoseconds idle) {
  return act::Error(fmt::format("idle timeout: no data received for {}", act::FormatDuration(idle)),
                    std::string(kIdleTimeout));
}

HTTPClient::HTTPClient(std::chrono::nanoseconds idle) : idle_(idle), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

HTTPClient::~HTTPClient() = default;

act::Result<HTTPStatus> HTTPClient::Do(std::stop_token stop, const HTTPRequest& request, const BodySink& sink,
                                       HTTPStatus* seen) {
  const std::string prefix = fmt::format("{} {}", MethodWord(request.method), act::Quote(request.url));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return act::Fail(act::Errorf("{}: cannot create a transfer", prefix));

  Transfer t;
  t.stop = stop;
  t.idle = idle_;
  t.sink = &sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = fmt::format("{}: {}", name, value);
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return act::Fail(act::Errorf("{}: out of memory", prefix));
    (void)headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip for large bodies.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(next);
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (request.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLM* multi = pool_->Take();
  if (multi == nullptr) return act::Fail(act::Errorf("{}: cannot create a transfer", prefix));
  CURLcode result = CURLE_OK;
  {
    curl_multi_add_handle(multi, e);
    // A stop request wakes the poll below at once; the progress callback then
    // sees it and aborts the transfer.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // The progress callback normally sees these first; checking here too
      // keeps cancellation and the idle limit independent of when curl calls it.
      if (t.stop.stop_requested() || t.Idle(Clock::now())) {
        if (t.abort == Abort::kNone) t.abort = t.stop.stop_requested() ? Abort::kCanceled : Abort::kIdle;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Wake at least every 100 ms (and just after the idle deadline) so that
      // the progress callback runs even while the socket is silent.
      long wait_ms = 100;
      long suggested = -1;
      curl_multi_timeout(multi, &suggested);
      if (suggested >= 0) wait_ms = std::min(wait_ms, suggested);
      if (t.idle.count() > 0 && t.headers_done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.last_data + t.idle - Clock::now());
        wait_ms = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, wait_ms);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    curl_multi_remove_handle(multi, e);
  }
  pool_->Give(multi);
  if (seen != nullptr && t.headers_done) *seen = t.status;

  if (result == CURLE_OK) return t.status;
  switch (t.abort) {
    case Abort::kSink:
      if (t.sink_error->Is(kBodyComplete)) return t.status;
      return act::Fail(*t.sink_error);
    case Abort::kIdle:
      return act::Fail(IdleTimeoutError(idle_));
    case Abort::kCanceled:
      if (t.headers_done) return act::Fail(act::Error("context canceled", std::string(act::kCanceled)));
      return act::Fail(act::Error(fmt::format("{}: context canceled", prefix), std::string(act::kCanceled)));
    case Abort::kNone:
      break;
  }
  std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
  std::string code = result == CURLE_OPERATION_TIMEDOUT ? std::string(act::kTimeout) : std::string();
  if (t.headers_done) return act::Fail(act::Error(fmt::format("reply body: {}", reason), code));
  return act::Fail(act::Error(fmt::format("{}: {}", prefix, reason), code));
}

std::shared_ptr<HTTPClient> NewHTTPClientWithIdleTimeout(std::chrono::nanoseconds idle) {
  return std::make_shared<HTTPClient>(idle);
}

}  // namespace openai
