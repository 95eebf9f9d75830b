#include "web/history.h"

#include "web/http_util.h"

namespace web {

std::string NormalizeChannel(std::string_view channel) {
  if (channel.starts_with('#')) channel.remove_prefix(1);
  return std::string(channel);
}

namespace {
std::string Key(std::string_view channel, std::string_view session) {
  return NormalizeChannel(channel) + '\n' + std::string(session);
}
}  // namespace

ChatHistory::Session& ChatHistory::Touch(const std::string& key) {
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second;
  }
  while (!lru_.empty() && sessions_.size() >= limits_.sessions) {
    sessions_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(key);
  Session& s = sessions_[key];
  s.lru = lru_.begin();
  return s;
}

void ChatHistory::Push(Session& s, nlohmann::json message) {
  s.messages.push_back(std::move(message));
  if (s.messages.size() > limits_.messages_per_session) {
    s.messages.erase(s.messages.begin(),
                     s.messages.begin() + static_cast<std::ptrdiff_t>(s.messages.size() - limits_.messages_per_session));
  }
}

void ChatHistory::Record(const nlohmann::json& envelope) {
  const std::string session = JsonStr(envelope, "session_id");
  if (session.empty() || limits_.sessions == 0) return;
  const nlohmann::json* payload = JsonObj(envelope, "payload");
  if (!payload || JsonStr(*payload, "type") != "chat") return;
  const nlohmann::json* data = JsonObj(*payload, "data");
  if (!data) return;
  const std::string status = JsonStr(*data, "status");
  const std::string content = JsonStr(*data, "content");
  const std::string key = Key(JsonStr(envelope, "channel"), session);
  if (status.empty()) {
    if (content.empty()) return;
    std::string role = JsonStr(*data, "role");
    if (role.empty()) role = "user";
    if (role != "user") return;
    Push(Touch(key), {{"role", "user"}, {"content", content}});
  } else if (status == "reply") {
    Session& s = Touch(key);
    std::size_t room = limits_.answer_bytes > s.answer.size() ? limits_.answer_bytes - s.answer.size() : 0;
    s.answer.append(content, 0, std::min(room, content.size()));
  } else if (status == "finished") {
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.answer.empty()) return;
    Session& s = Touch(key);
    // A cut at the byte limit may split a character; drop the broken tail.
    std::string answer = ValidUtf8Prefix(std::move(s.answer));
    s.answer.clear();
    Push(s, {{"role", "assistant"}, {"content", std::move(answer)}});
  }
}

std::optional<nlohmann::json> ChatHistory::Messages(std::string_view channel, std::string_view session) const {
  auto it = sessions_.find(Key(channel, session));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.messages;
}

}  // namespace web
