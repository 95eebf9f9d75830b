// ChatHistory — what the built-in hub remembers of the chats it relayed, for
// its history endpoint: per (channel, session) the users' messages and the
// agent's finished answers, as chat messages ({"role","content"}).
//
// An answer streams as "reply" pieces and becomes one assistant message when
// its "finished" status passes. Everything is bounded: messages per session
// (oldest dropped first), sessions (the least recently used dropped first),
// the answer text collected for one session, and the text of all sessions
// together (the least recently used sessions go first, then the oldest
// messages of the session in use).
//
// Thread-safety: none; the hub uses it from its io thread only.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace web {

struct HistoryLimits {
  std::size_t messages_per_session = 200;
  std::size_t sessions = 1000;
  std::size_t answer_bytes = 256 * 1024;
  // Message and answer text of all sessions together: a message may be 32 KiB,
  // so the counts above alone would allow gigabytes.
  std::size_t total_bytes = 64 * 1024 * 1024;
};

// "#general" and "general" name the same channel.
std::string NormalizeChannel(std::string_view channel);

class ChatHistory {
 public:
  explicit ChatHistory(HistoryLimits limits = {}) : limits_(limits) {}

  // Looks at one relayed envelope and remembers what belongs in a history.
  void Record(const nlohmann::json& envelope);

  // The messages of a session (a JSON array), or nullopt for an unknown one.
  std::optional<nlohmann::json> Messages(std::string_view channel, std::string_view session) const;

  std::size_t sessions() const { return sessions_.size(); }
  // Text bytes held (messages and answers in progress).
  std::size_t bytes() const { return bytes_; }

 private:
  struct Session {
    nlohmann::json messages = nlohmann::json::array();
    std::string answer;  // "reply" pieces since the last "finished"
    std::list<std::string>::iterator lru;
  };
  Session& Touch(const std::string& key);
  void Push(Session& s, nlohmann::json message);
  void DropMessages(Session& s, std::size_t n);
  void Erase(std::map<std::string, Session>::iterator it);
  void Trim(Session& current);

  HistoryLimits limits_;
  std::map<std::string, Session> sessions_;
  std::list<std::string> lru_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace web
