// httpc — the one libcurl layer of vela.
//
// Every HTTP user of the process goes through here, so libcurl is initialised
// once (GlobalInit, std::call_once) and each transfer starts from the same
// set-up: no signals, an error buffer, http and https only, TLS verified
// against the system's certificates or a given CA file.
//
// Two levels:
//  - Client::Perform: a whole request and its whole (capped) body, with an
//    overall limit, a connect limit and a stop token. For simple users:
//
//      httpc::Client http;  // keep it: its handles keep connections open
//      httpc::Request req;
//      req.method = "POST";
//      req.url = "https://api.example/v1/embeddings";
//      req.headers = {"Content-Type: application/json"};
//      req.bearer = key;                       // "Authorization: Bearer <key>"
//      req.body = payload.dump();
//      req.timeout = std::chrono::seconds(60);
//      req.max_body = 16 << 20;                // over it: error code kTooLarge
//      auto got = http.Perform(stop, req);     // got->status, got->body
//
//    Errors carry the transport's bare reason (no URL, so no key in a query
//    leaks into a log) with act::kCanceled for a stop, act::kTimeout for a
//    limit and kTooLarge for the cap; the caller adds its own prefix.
//  - The pieces (NewEasy, SetCommon, SetMethod, headers, status-line parsing,
//    error text) for users that drive a transfer themselves: the model
//    client's transport (multi interface, idle limit on the body) and the
//    HTTP tool (connections pinned to checked addresses).
//
// Thread-safety: all functions may be called from any thread; a Client may
// run Perform on several threads at once (each call has its own handle).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"

namespace httpc {

// The error code of a body larger than Request::max_body.
inline constexpr std::string_view kTooLarge = "too_large";

// curl_global_init, once per process. NewEasy calls it.
void GlobalInit();

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using Url = std::unique_ptr<CURLU, CurlDeleter>;

// A new easy handle (libcurl initialised first); null when curl cannot make one.
Easy NewEasy();

// Appends one "Name: value" line; false when out of memory (the list is kept).
bool AppendHeader(HeaderList& list, const std::string& line);
// A list of the given lines, or nullopt when out of memory.
std::optional<HeaderList> MakeHeaders(const std::vector<std::string>& lines);

// What every transfer sets: no signals, `errbuf` (CURL_ERROR_SIZE bytes,
// cleared here) as the error buffer, http and https only, and `ca_file`
// (when not empty) in place of the system's certificates.
struct Common {
  char* errbuf = nullptr;
  std::string ca_file;
};
void SetCommon(CURL* h, const Common& common);

// The method and body the usual way: HEAD reads no body; with a body (which
// must outlive the transfer) it is sent as is, under `method`; without one,
// GET is plain and any other method is sent as named.
void SetMethod(CURL* h, const std::string& method, const std::string* body);

// Makes the transfer abort (CURLE_ABORTED_BY_CALLBACK) once `stop` is
// requested; `stop` must outlive the transfer. Replaces the progress callback.
void AbortOnStop(CURL* h, const std::stop_token* stop);

// The reason of a failed transfer: the error buffer when curl filled it,
// otherwise curl's text for the code.
std::string ErrorText(CURLcode rc, const char* errbuf);

// "Post", "Get": the method as request errors name it.
std::string MethodWord(std::string_view method);

// One part of a parsed URL, empty when absent.
std::string UrlPart(CURLU* u, CURLUPart part);

// A header callback's line without its line end.
std::string_view TrimLineEnd(std::string_view line);

// "HTTP/1.1 200 OK" -> {200, "200 OK"}; a missing reason is filled in for
// the usual codes ("HTTP/2 200" -> "200 OK"). nullopt for other lines.
struct StatusLine {
  long code = 0;
  std::string status;
};
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// "Name: value" -> {"Name", "value"} with the value's outer blanks removed;
// nullopt for a line without a name (or a continuation line).
std::optional<std::pair<std::string_view, std::string_view>> ParseHeaderField(std::string_view line);

// ---- whole requests ----

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string bearer;                // not empty: "Authorization: Bearer <bearer>"
  std::string body;                  // sent unless method is GET or HEAD
  std::chrono::milliseconds timeout{0};          // whole request; zero: none
  std::chrono::milliseconds connect_timeout{0};  // zero: curl's default
  std::size_t max_body = 0;                      // zero: no cap
  bool follow_redirects = false;                 // at most 10
  std::string ca_file;                           // empty: the system's certificates
};

struct Response {
  long status = 0;
  std::string body;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body, whatever the status. On a
  // failure, `seen_status` (when given) receives the status if the headers
  // had arrived, else 0.
  act::Result<Response> Perform(std::stop_token stop, const Request& request, long* seen_status = nullptr);

 private:
  // Idle handles, each with its own connection cache.
  std::mutex mu_;
  std::vector<Easy> idle_;  // guarded by mu_
};

}  // namespace httpc
