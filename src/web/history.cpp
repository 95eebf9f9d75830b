/*
 * Keeps the hub's bounded chat history. Record filters the relayed envelopes. Touch finds or
 * creates a session and marks it most recently used. Push appends a message and enforces the
 * per-session count, and Trim enforces the total byte budget. bytes_ is a running sum of all
 * message content plus the answers still in progress, so every path that adds or removes text must
 * adjust it. lru_ holds one key per session, and each Session keeps its own list iterator so it
 * can be reordered without a search.
 */
#include "web/history.h"

#include "web/http_util.h"

namespace web {

std::string NormalizeChannel(std::string_view channel) {
  if (channel.starts_with('#')) channel.remove_prefix(1);
  return std::string(channel);
}

namespace {
std::string Key(std::string_view channel, std::string_view session) {
  // The newline separates the two parts, so "#general" with session "s1" and "general" with "s1"
  // both give "general\ns1".
  return NormalizeChannel(channel) + '\n' + std::string(session);
}

// Every stored message has a string "content", which get_ref requires.
std::size_t TextBytes(const nlohmann::json& message) { return message["content"].get_ref<const std::string&>().size(); }
}  // namespace

void ChatHistory::Erase(std::map<std::string, Session>::iterator it) {
  // Subtracts everything the session counted before its map entry and its list node are removed.
  for (const auto& m : it->second.messages) bytes_ -= TextBytes(m);
  bytes_ -= it->second.answer.size();
  lru_.erase(it->second.lru);
  sessions_.erase(it);
}

void ChatHistory::DropMessages(Session& s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes_ -= TextBytes(s.messages[i]);
  s.messages.erase(s.messages.begin(), s.messages.begin() + static_cast<std::ptrdiff_t>(n));
}

// Over the total: other sessions go, least recently used first; then the
// oldest messages of the one in use (never its answer in progress, which has
// its own bound).
void ChatHistory::Trim(Session& current) {
  // Evicts from the least-recent end and stops when that end is the session being written, which
  // Touch has just moved to the front.
  while (bytes_ > limits_.total_bytes && !lru_.empty() && &sessions_.find(lru_.back())->second != &current) {
    Erase(sessions_.find(lru_.back()));
  }
  std::size_t n = 0;
  // Counts how many of the oldest messages must go. Example: with a limit of 100, 130 bytes held
  // and messages of 20, 15 and 40 bytes, n becomes 2 (130 to 110 to 95).
  for (std::size_t held = bytes_; held > limits_.total_bytes && n < current.messages.size(); ++n) {
    held -= TextBytes(current.messages[n]);
  }
  if (n > 0) DropMessages(current, n);
}

ChatHistory::Session& ChatHistory::Touch(const std::string& key) {
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    // splice moves the list node without invalidating the iterator stored in the session.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second;
  }
  while (!lru_.empty() && sessions_.size() >= limits_.sessions) Erase(sessions_.find(lru_.back()));
  lru_.push_front(key);
  Session& s = sessions_[key];
  s.lru = lru_.begin();
  return s;
}

void ChatHistory::Push(Session& s, nlohmann::json message) {
  bytes_ += TextBytes(message);
  s.messages.push_back(std::move(message));
  // For example, with a limit of 200 the 201st message drops the first one.
  if (s.messages.size() > limits_.messages_per_session) DropMessages(s, s.messages.size() - limits_.messages_per_session);
  Trim(s);
}

void ChatHistory::Record(const nlohmann::json& envelope) {
  const std::string session = JsonStr(envelope, "session_id");
  // With a session limit of zero, nothing is kept at all.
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
    // Only user messages are stored from plain chat payloads; a missing role counts as user.
    if (role != "user") return;
    Push(Touch(key), {{"role", "user"}, {"content", content}});
  } else if (status == "reply") {
    Session& s = Touch(key);
    // Pieces beyond the answer bound are cut: with 10 bytes of room, a 30-byte piece keeps only
    // its first 10.
    std::size_t room = limits_.answer_bytes > s.answer.size() ? limits_.answer_bytes - s.answer.size() : 0;
    const std::size_t taken = std::min(room, content.size());
    s.answer.append(content, 0, taken);
    bytes_ += taken;
    Trim(s);
  } else if (status == "finished") {
    auto it = sessions_.find(key);
    // A "finished" status for a session with no collected answer records nothing.
    if (it == sessions_.end() || it->second.answer.empty()) return;
    Session& s = Touch(key);
    // A cut at the byte limit may split a character; drop the broken tail.
    bytes_ -= s.answer.size();
    std::string answer = ValidUtf8Prefix(std::move(s.answer));
    s.answer.clear();
    Push(s, {{"role", "assistant"}, {"content", std::move(answer)}});
  }
}

std::optional<nlohmann::json> ChatHistory::Messages(std::string_view channel, std::string_view session) const {
  auto it = sessions_.find(Key(channel, session));
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy of the messages array.
  return it->second.messages;
}

}  // namespace web
