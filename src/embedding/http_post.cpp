/*
 * Sends one JSON POST with libcurl and returns its status and body. A fresh easy handle and header
 * list per call are freed by their deleters on every return path. Global curl initialisation
 * happens once for the process, on the first call. Transfer failures are errors, and those caused
 * by the URL itself carry kBadRequest.
 */
#include "embedding/http_post.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace embedding {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

act::Result<HttpReply> PostJSON(const std::string& url, const std::string& api_key, const std::string& body,
                                std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // call_once makes the global init run exactly once, even when the first calls arrive on several
  // threads together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return act::Fail(act::Error("curl_easy_init failed", std::string(kBadRequest)));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& h : {std::string("Content-Type: application/json"), "Authorization: Bearer " + api_key}) {
    // After the first append, curl_slist_append returns the same head. Releasing before reset
    // keeps the unique_ptr from freeing the list it is about to hold again.
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l == nullptr) return act::Fail(act::Error("curl_slist_append failed", std::string(kBadRequest)));
    (void)headers.release();
    headers.reset(l);
  }
  HttpReply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the body. body outlives curl_easy_perform because the caller owns it.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // NOSIGNAL keeps the timeout from using signals, which is needed when several threads post at
  // once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(c);
  // These two codes mean the request could not be built, so they carry kBadRequest.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return act::Fail(act::Error(curl_easy_strerror(rc), std::string(kBadRequest)));
  }
  if (rc != CURLE_OK) return act::Fail(act::Error(curl_easy_strerror(rc)));
  // The status is read only after a completed transfer. Any status, 4xx or 5xx included, counts as
  // a reply.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace embedding
