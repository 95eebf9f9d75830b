#include "openai/antidle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "act/assert.h"
#include "act/gofmt.h"
#include "httpc/httpc.h"

namespace openai {
namespace {

using Clock = std::chrono::steady_clock;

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
  // The last sign of life: the request's start, a header line, body bytes.
  Clock::time_point last_data = Clock::now();
  Abort abort = Abort::kNone;
  std::optional<act::Error> sink_error;

  // True when the reply has been silent for longer than the idle limit,
  // before its headers (a server that accepted and never answers) or in its
  // body.
  bool Idle(Clock::time_point now) const { return idle.count() > 0 && now - last_data > idle; }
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
  t->last_data = Clock::now();
  line = httpc::TrimLineEnd(line);
  if (auto status = httpc::ParseStatusLine(line)) {
    t->headers_done = false;
    t->status = {status->code, std::move(status->status)};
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
  httpc::GlobalInit();
}

HTTPClient::~HTTPClient() = default;

act::Result<HTTPStatus> HTTPClient::Do(std::stop_token stop, const HTTPRequest& request, const BodySink& sink,
                                       HTTPStatus* seen) {
  const std::string prefix = fmt::format("{} {}", httpc::MethodWord(request.method), act::Quote(request.url));
  httpc::Easy easy = httpc::NewEasy();
  if (!easy) return act::Fail(act::Errorf("{}: cannot create a transfer", prefix));

  Transfer t;
  t.stop = stop;
  t.idle = idle_;
  t.sink = &sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(fmt::format("{}: {}", name, value));
  // No "Expect: 100-continue" round trip for large bodies.
  lines.push_back("Expect:");
  auto headers = httpc::MakeHeaders(lines);
  if (!headers) return act::Fail(act::Errorf("{}: out of memory", prefix));

  CURL* e = easy.get();
  httpc::SetCommon(e, {error_buffer, {}});
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  // A GET sends no body; every other method sends its body, even an empty POST one.
  const bool with_body = request.method == "POST" || (request.method != "GET" && !request.body.empty());
  httpc::SetMethod(e, request.method, with_body ? &request.body : nullptr);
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
      if (t.idle.count() > 0) {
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
  std::string reason = httpc::ErrorText(result, error_buffer);
  std::string code = result == CURLE_OPERATION_TIMEDOUT ? std::string(act::kTimeout) : std::string();
  if (t.headers_done) return act::Fail(act::Error(fmt::format("reply body: {}", reason), code));
  return act::Fail(act::Error(fmt::format("{}: {}", prefix, reason), code));
}

std::shared_ptr<HTTPClient> NewHTTPClientWithIdleTimeout(std::chrono::nanoseconds idle) {
  return std::make_shared<HTTPClient>(idle);
}

}  // namespace openai
