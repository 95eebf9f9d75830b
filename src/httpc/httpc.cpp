/*
 * Implements the libcurl helpers declared in httpc.h and Client::Perform, which chains them
 * together. Perform borrows an idle easy handle from the client's pool, or makes a new one, and
 * resets it. It then builds the header list, applies the common set-up, the method, timeouts and
 * redirects, and installs a capped body sink and a stop callback. After the transfer it puts the
 * handle back into a pool of at most four and maps curl failures to act error codes. The
 * status-line and header parsers are meant for header callbacks of transfers driven elsewhere.
 */
#include "httpc/httpc.h"

#include <cctype>

#include <fmt/format.h>

namespace httpc {
namespace {

// Returns an empty string for any code not listed, so ParseStatusLine falls back to the bare
// number.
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

// `user` is the stop_token set by AbortOnStop; returning 1 makes curl end the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int OnProgressStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The body of one Perform as it arrives.
struct Sink {
  std::string body;
  std::size_t max = 0;
  // Set only when the cap stops the transfer, so Perform can tell that case from other write
  // failures.
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // Written as a subtraction so it cannot overflow; body.size() never exceeds max, so it cannot
  // underflow either. Example: max 10, body 8, a chunk of 3: 3 > 2, so the transfer is aborted.
  if (s->max > 0 && len > s->max - s->body.size()) {
    s->too_large = true;
    // Curl reports this as CURLE_WRITE_ERROR.
    return 0;  // aborts the transfer
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy NewEasy() {
  GlobalInit();
  return Easy(curl_easy_init());
}

// curl_slist_append returns the list head, which is the same pointer as before for a non-empty
// list. Calling reset() on that pointer without release() first would free the list just extended.
// On failure the list is left unchanged.
bool AppendHeader(HeaderList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

std::optional<HeaderList> MakeHeaders(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const auto& line : lines) {
    if (!AppendHeader(list, line)) return std::nullopt;
  }
  return list;
}

void SetCommon(CURL* h, const Common& common) {
  if (common.errbuf != nullptr) {
    // Cleared so that ErrorText can tell whether curl wrote a message during this transfer.
    common.errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, common.errbuf);
  }
  // Keeps curl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!common.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, common.ca_file.c_str());
}

void SetMethod(CURL* h, const std::string& method, const std::string* body) {
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (body != nullptr) {
    // The size is set before the data so bodies containing NUL bytes are sent whole; curl does not
    // copy POSTFIELDS, so the body must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    // POSTFIELDS implies POST; CUSTOMREQUEST changes only the method word, for example to PUT, and
    // keeps the body.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void AbortOnStop(CURL* h, const std::stop_token* stop) {
  // Without this, curl never calls the transfer-info callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgressStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, stop);
}

std::string ErrorText(CURLcode rc, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

std::string MethodWord(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    // Example: "POST" becomes "Post"; an empty method gives an empty string.
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // Strings allocated by curl must be released with curl_free.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s = out;
  curl_free(out);
  return s;
}

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  line = TrimLineEnd(line);
  // Example: "HTTP/2 200\r\n" gives rest "200", code 200 and no reason, so the result is "200 OK".
  // A line with no space yields code 0 and status "0". At most three digits are read.
  if (!line.starts_with("HTTP/")) return std::nullopt;
  std::size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  long code = 0;
  std::size_t i = 0;
  for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
    code = code * 10 + (rest[i] - '0');
  }
  std::string_view reason = rest.substr(i);
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  if (reason.empty()) reason = ReasonPhrase(code);
  return StatusLine{code, reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason)};
}

std::optional<std::pair<std::string_view, std::string_view>> ParseHeaderField(std::string_view line) {
  line = TrimLineEnd(line);
  auto colon = line.find(':');
  // A line starting with a blank is a folded continuation line, and a colon at position 0 means
  // the line has no name.
  if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::pair{line.substr(0, colon), value};
}

Client::Client() { GlobalInit(); }

Client::~Client() = default;

act::Result<Response> Client::Perform(std::stop_token stop, const Request& request, long* seen_status) {
  // Reset first so that failures before the transfer report 0.
  if (seen_status != nullptr) *seen_status = 0;
  Easy easy;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the pool, never the transfer, so several Perform calls can run at once.
    if (!idle_.empty()) {
      easy = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (easy) {
    // Clears every option but keeps the handle's connection cache, so connections are reused.
    curl_easy_reset(easy.get());
  } else {
    easy = NewEasy();
    if (!easy) return act::Fail(act::Error("cannot create a transfer"));
  }
  CURL* h = easy.get();

  std::vector<std::string> lines = request.headers;
  if (!request.bearer.empty()) lines.push_back("Authorization: Bearer " + request.bearer);
  // An empty value removes the Expect header that curl would otherwise add.
  lines.push_back("Expect:");  // no 100-continue round trip for large bodies
  auto headers = MakeHeaders(lines);
  if (!headers) return act::Fail(act::Error("out of memory"));

  char errbuf[CURL_ERROR_SIZE];
  SetCommon(h, {errbuf, request.ca_file});
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  const bool bodiless = request.method == "GET" || request.method == "HEAD";
  SetMethod(h, request.method, bodiless ? nullptr : &request.body);
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  Sink sink;
  sink.max = request.max_body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  AbortOnStop(h, &stop);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no response headers arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  {
    std::lock_guard lock(mu_);
    // Handles beyond four are cleaned up when `easy` goes out of scope.
    if (idle_.size() < 4) idle_.push_back(std::move(easy));
  }

  if (rc != CURLE_OK) {
    if (seen_status != nullptr) *seen_status = status;
    // Checked first because hitting the cap surfaces as a write error, not as its own code.
    if (sink.too_large) {
      return act::Fail(act::Error(fmt::format("response body exceeds {} bytes", request.max_body),
                                  std::string(kTooLarge)));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
      return act::Fail(act::Error("context canceled", std::string(act::kCanceled)));
    }
    std::string code = rc == CURLE_OPERATION_TIMEDOUT ? std::string(act::kTimeout) : std::string();
    return act::Fail(act::Error(ErrorText(rc, errbuf), std::move(code)));
  }
  // Returned whatever the HTTP status is; a 4xx or 5xx response is still a success here.
  return Response{status, std::move(sink.body)};
}

}  // namespace httpc
