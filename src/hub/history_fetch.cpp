/*
 * Fetches a session's stored chat history from the hub over HTTP. BuildURL turns the ws/wss URL
 * into its http/https origin through curl's URL parser and appends channel and session as escaped
 * path segments. It does this once with any password masked, for the log, and once unmasked, for
 * the request. Fetch adds the key as a query value, runs the transfer on the shared httpc::Client
 * and picks data.messages out of the JSON reply.
 */
#include "hub/history_fetch.h"

#include <curl/curl.h>

#include "act/log.h"
#include "httpc/httpc.h"

namespace hub {
namespace {

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// In a path segment the sub-delimiters $ & + = : @ also stay literal while '/' is encoded, so a
// channel or session stays one segment; in a query value a blank becomes '+'. Example: "a b/c"
// gives "a%20b%2Fc" as a path and "a+b%2Fc" as a query value.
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

// The start of an error answer, as it goes into an error text.
std::string Shown(const std::string& body) {
  if (body.size() <= kErrorBodyShown) return body;
  // A cut inside a UTF-8 character moves back over its continuation bytes (10xxxxxx): if byte 512
  // is the second byte of a two-byte character, end becomes 511 and that character is dropped
  // whole.
  std::size_t end = kErrorBodyShown;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;  // whole UTF-8 characters
  return fmt::format("{}... ({} bytes)", body.substr(0, end), body.size());
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

struct HistoryFetcher::Impl {
  std::string ws_url;
  std::string api_key;
  HistoryFetchOptions options;
  httpc::Client http;  // its idle handles keep connections to the hub open
};

HistoryFetcher::HistoryFetcher(std::string ws_url, std::string api_key, HistoryFetchOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->ws_url = std::move(ws_url);
  impl_->api_key = std::move(api_key);
  impl_->options = options;
}

HistoryFetcher::~HistoryFetcher() = default;

act::Result<std::string> HistoryFetcher::RequestURL(const std::string& channel, const std::string& session) const {
  return BuildURL(channel, session, true);
}

// The scheme swap happens before parsing, and CURLU_NON_SUPPORT_SCHEME makes curl accept a scheme
// it has no support for. Of the configured URL only scheme, user info, host and port survive; its
// own path is replaced.
act::Result<std::string> HistoryFetcher::BuildURL(const std::string& channel, const std::string& session,
                                                  bool redact) const {
  std::string base = impl_->ws_url;
  if (base.starts_with("ws:")) {
    base.replace(0, 3, "http:");
  } else if (base.starts_with("wss:")) {
    base.replace(0, 4, "https:");
  }
  httpc::Url url(curl_url());
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return act::Fail(act::Errorf("invalid Tidewell URL: {}", act::Error(curl_url_strerror(rc))));
  }
  // The origin comes from curl's parser; the path is appended as built here,
  // since curl would normalise the escapes it holds.
  curl_url_set(url.get(), CURLUPART_PATH, "/", 0);
  // Query and fragment are dropped so the appended history path cannot land after them.
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // A password in the hub's URL is sent with the request but never logged.
  if (char* password = nullptr; redact && curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
    // Only the password's presence matters here; the fetched copy is freed and the mask takes its
    // place in the URL.
    curl_free(password);
    curl_url_set(url.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  }
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return act::Fail(act::Errorf("invalid Tidewell URL: {}", act::Error(curl_url_strerror(rc))));
  }
  std::string out(text);
  curl_free(text);
  // curl renders the root path as a trailing "/", removed so exactly one slash precedes "api".
  if (out.ends_with('/')) out.pop_back();
  return out + "/api/history/" + PathEscape(channel) + "/" + PathEscape(session);
}

// A missing URL or key is logged and yields an empty list, not an error. The redacted URL is built
// first and only goes to the log; the unredacted one, with the key appended, goes to the request.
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

  httpc::Request request;
  // The key is form-encoded, so a '&' or '+' in it cannot alter the query.
  request.url = *request_url + "?api_key=" + QueryEscape(impl_->api_key);
  request.headers = {"Content-Type: application/json", "Accept: application/json"};
  request.timeout = impl_->options.timeout;
  request.connect_timeout = impl_->options.connect_timeout;
  request.max_body = impl_->options.max_body;
  request.follow_redirects = true;

  act::Log("[ClientManager] Fetching history from Tidewell: {}", *logged_url);
  // A non-zero seen after a failure means a response had begun; that case gets its own error text
  // unless the stop token canceled the transfer.
  long seen = 0;
  // httpc's errors never hold the URL, so the key stays out of them.
  auto response = impl_->http.Perform(stop, request, &seen);
  if (!response) {
    if (seen != 0 && !response.error().Is(act::kCanceled)) {
      return act::Fail(act::Errorf("failed to read response body: {}", response.error()));
    }
    return act::Fail(act::Errorf("http request failed: {}", response.error()));
  }
  const long status = response->status;
  const std::string& body = response->body;
  act::Log("[ClientManager] Tidewell response status: {}", status);
  if (status == 404) {
    act::Log("[ClientManager] Session {} not found in Tidewell, returning empty history", session);
    return std::vector<nlohmann::json>{};
  }
  // Any other status, other 2xx codes included, is an error carrying at most kErrorBodyShown bytes
  // of the body.
  if (status != 200) return act::Fail(act::Errorf("Tidewell returned status {}: {}", status, Shown(body)));

  // Parsed without exceptions; a discarded value marks invalid JSON, and the errors below name the
  // JSON type actually found.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return act::Fail(act::Error("failed to unmarshal response: invalid JSON"));
  std::vector<nlohmann::json> messages;
  bool compressed = false;
  if (!doc.is_object()) return act::Fail(act::Errorf("failed to unmarshal response: json: cannot unmarshal {} into history response", doc.type_name()));
  // Expected shape {"data":{"is_compressed":bool,"messages":[...]}}. A missing or null data or
  // messages yields an empty list, a non-boolean is_compressed is ignored and only reaches the
  // log, and each element is moved out whatever its type.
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
