#include "web/history.h"

#include <gtest/gtest.h>

namespace web {
namespace {

using nlohmann::json;

json Env(const std::string& session, json data, const std::string& channel = "#general") {
  return {{"channel", channel}, {"session_id", session}, {"payload", {{"type", "chat"}, {"data", std::move(data)}}}};
}
json User(const std::string& session, const std::string& text) { return Env(session, {{"role", "user"}, {"content", text}}); }
json Status(const std::string& session, const std::string& status, const std::string& text = "") {
  return Env(session, {{"role", "assistant"}, {"status", status}, {"content", text}});
}

TEST(ChatHistory, UserMessagesAndAnswersAssembledFromPieces) {
  ChatHistory h;
  h.Record(User("s1", "hi"));
  h.Record(Status("s1", "thinking", "💭"));
  h.Record(Status("s1", "reply", "Hel"));
  h.Record(Status("s1", "reasoning", "hmm"));
  h.Record(Status("s1", "reply", "lo"));
  h.Record(Status("s1", "finished"));
  // An error without pieces, a stopped reply without pieces: nothing to keep.
  h.Record(User("s1", "again"));
  h.Record(Status("s1", "error", "😅"));
  h.Record(Status("s1", "finished"));
  // Not chat, no session, no content, another role: ignored.
  h.Record({{"session_id", "s1"}, {"payload", {{"type", "stop_stream"}, {"data", json::object()}}}});
  h.Record(User("", "x"));
  h.Record(User("s1", ""));
  h.Record(Env("s1", {{"role", "system"}, {"content", "x"}}));
  h.Record(Env("s1", "not an object"));

  auto got = h.Messages("general", "s1");  // "#general" and "general" are one channel
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::parse(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"Hello"},
                                   {"role":"user","content":"again"}])"));
  EXPECT_FALSE(h.Messages("#general", "s2"));
  EXPECT_FALSE(h.Messages("#other", "s1"));
}

TEST(ChatHistory, Bounded) {
  HistoryLimits limits;
  limits.messages_per_session = 3;
  limits.sessions = 2;
  limits.answer_bytes = 5;
  ChatHistory h(limits);
  for (int i = 0; i < 5; ++i) h.Record(User("a", std::to_string(i)));
  EXPECT_EQ(*h.Messages("#general", "a"),
            json::parse(R"([{"role":"user","content":"2"},{"role":"user","content":"3"},{"role":"user","content":"4"}])"));

  // The answer keeps its first bytes, never a broken character.
  h.Record(Status("a", "reply", "ab"));
  h.Record(Status("a", "reply", "c你"));  // "你" is 3 bytes: only 2 fit
  h.Record(Status("a", "finished"));
  EXPECT_EQ(h.Messages("#general", "a")->back()["content"], "abc");

  h.Record(User("b", "x"));
  h.Record(User("a", "touch"));  // a is now the most recently used
  h.Record(User("c", "y"));      // drops b
  EXPECT_EQ(h.sessions(), 2u);
  EXPECT_TRUE(h.Messages("#general", "a"));
  EXPECT_FALSE(h.Messages("#general", "b"));
  EXPECT_TRUE(h.Messages("#general", "c"));
}

TEST(ChatHistory, TextOfAllSessionsBounded) {
  HistoryLimits limits;
  limits.total_bytes = 10;
  ChatHistory h(limits);
  h.Record(User("a", "aaaa"));
  h.Record(User("b", "bbbb"));
  EXPECT_EQ(h.bytes(), 8u);
  h.Record(User("b", "cccc"));  // 12 bytes: the least recently used session goes
  EXPECT_FALSE(h.Messages("#general", "a"));
  EXPECT_EQ(h.bytes(), 8u);
  h.Record(User("b", "dddd"));  // then the oldest messages of the session in use
  EXPECT_EQ(*h.Messages("#general", "b"),
            json::parse(R"([{"role":"user","content":"cccc"},{"role":"user","content":"dddd"}])"));
  // An answer in progress counts, and becomes a message of its own length.
  h.Record(Status("b", "reply", "xyz"));
  EXPECT_EQ(*h.Messages("#general", "b"), json::parse(R"([{"role":"user","content":"dddd"}])"));
  h.Record(Status("b", "finished"));
  EXPECT_EQ(h.bytes(), 7u);
  EXPECT_EQ(h.Messages("#general", "b")->back()["content"], "xyz");
  // A single message over the whole bound is not kept.
  h.Record(User("c", std::string(11, 'z')));
  EXPECT_EQ(h.bytes(), 0u);
  EXPECT_EQ(*h.Messages("#general", "c"), json::array());
}

}  // namespace
}  // namespace web
