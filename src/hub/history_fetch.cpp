#include "hub/history_fetch.h"

#include <mutex>

#include <curl/curl.h>

#include "act/log.h"

namespace hub {
namespace {

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = IsUnreserved(c) ||
                (path && (c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@'));
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

struct HistoryFetcher::Impl {
  std::string ws_url;
  std::string api_key;
  HistoryFetchOptions options;
  std::mutex mu;
  CURL* curl = nullptr;  // guarded by mu; kept for its connection cache
};

HistoryFetcher::HistoryFetcher(std::string ws_url, std::string api_key, HistoryFetchOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->ws_url = std::move(ws_url);
  impl_->api_key = std::move(api_key);
  impl_->options = options;
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

HistoryFetcher::~HistoryFetcher() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

act::Result<std::string> HistoryFetcher::RequestURL(const std::string& channel, const std::string& session) const {
  return BuildURL(channel, session, true);
}

act::Result<std::string> HistoryFetcher::BuildURL(const std::string& channel, const std::string& session,
                                                  bool redact) const {
  std::string base = impl_->ws_url;
  if (base.starts_with("ws:")) {
    base.replace(0, 3, "http:");
  } else if (base.starts_with("wss:")) {
    base.replace(0, 4, "https:");
  }
  UrlHandle url;
  if (CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return act::Fail(act::Errorf("invalid Tidewell URL: {}", act::Error(curl_url_strerror(rc))));
  }
  // The origin comes from curl's parser; the path is appended as built here,
  // since curl would normalise the escapes it holds.
  curl_url_set(url.h, CURLUPART_PATH, "/", 0);
  curl_url_set(url.h, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.h, CURLUPART_FRAGMENT, nullptr, 0);
  // A password in the hub's URL is sent with the request but never logged.
  if (char* password = nullptr; redact && curl_url_get(url.h, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
    curl_free(password);
    curl_url_set(url.h, CURLUPART_PASSWORD, "xxxxx", 0);
  }
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(url.h, CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return act::Fail(act::Errorf("invalid Tidewell URL: {}", act::Error(curl_url_strerror(rc))));
  }
  std::string out(text);
  curl_free(text);
  if (out.ends_with('/')) out.pop_back();
  return out + "/api/history/" + PathEscape(channel) + "/" + PathEscape(session);
}

act::Result<std::vector<nlohmann::json>> HistoryFetcher::Fetch(std::stop_token stop, const std::string& channel,
                                                               const std::string& session) {
  if (impl_->ws_url.empty() || impl_->api_key.empty()) {
    act::Log("[ClientManager] Tidewell WsURL or APIKey not configured, skipping history fetch");
    return std::vector<nlohmann::json>{};
  }
  auto logged_url = RequestURL(channel, session);
  if (!logged_url) return act::Fail(logged_url.error());
  auto request_url = BuildURL(channel, session, false);
  if (!request_url) return act::Fail(request_url.error());
  std::string full_url = *request_url + "?api_key=" + QueryEscape(impl_->api_key);

  std::lock_guard lock(impl_->mu);
  if (!impl_->curl) impl_->curl = curl_easy_init();
  CURL* curl = impl_->curl;
  if (!curl) return act::Fail(act::Error("failed to create request: curl_easy_init failed"));
  curl_easy_reset(curl);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 10L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);

  act::Log("[ClientManager] Fetching history from Tidewell: {}", *logged_url);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // The error buffer and curl's texts never hold the URL, so the key stays out.
    act::Error cause(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) cause = act::Error("context canceled", std::string(act::kCanceled));
    if (status != 0 && rc != CURLE_ABORTED_BY_CALLBACK) return act::Fail(act::Errorf("failed to read response body: {}", cause));
    return act::Fail(act::Errorf("http request failed: {}", cause));
  }
  act::Log("[ClientManager] Tidewell response status: {}", status);
  if (status == 404) {
    act::Log("[ClientManager] Session {} not found in Tidewell, returning empty history", session);
    return std::vector<nlohmann::json>{};
  }
  if (status != 200) return act::Fail(act::Errorf("Tidewell returned status {}: {}", status, body));

  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return act::Fail(act::Error("failed to unmarshal response: invalid JSON"));
  std::vector<nlohmann::json> messages;
  bool compressed = false;
  if (!doc.is_object()) return act::Fail(act::Errorf("failed to unmarshal response: json: cannot unmarshal {} into history response", doc.type_name()));
  if (auto data = doc.find("data"); data != doc.end() && !data->is_null()) {
    if (!data->is_object()) return act::Fail(act::Errorf("failed to unmarshal response: json: cannot unmarshal {} into field data", data->type_name()));
    if (auto c = data->find("is_compressed"); c != data->end() && c->is_boolean()) compressed = c->get<bool>();
    if (auto list = data->find("messages"); list != data->end() && !list->is_null()) {
      if (!list->is_array()) return act::Fail(act::Errorf("failed to unmarshal response: json: cannot unmarshal {} into field messages", list->type_name()));
      for (auto& m : *list) messages.push_back(std::move(m));
    }
  }
  if (messages.empty()) {
    act::Log("[ClientManager] Tidewell returned empty messages for session {}", session);
    return messages;
  }
  act::Log("[ClientManager] Fetched {} messages from Tidewell for session {} (compressed: {})", messages.size(), session, compressed);
  return messages;
}

}  // namespace hub
