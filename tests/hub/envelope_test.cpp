#include "hub/envelope.h"

#include <set>

#include <gtest/gtest.h>

namespace hub {
namespace {

TEST(Envelope, EncodesKeysInWireOrderAndLeavesOutEmptyOptionals) {
  EnvelopeMessage e;
  e.ID = "id1";
  e.Channel = "#general";
  e.From = "agent";
  e.UnixMillis = 42;
  e.Payload.type = "chat";
  e.Payload.data = {{"status", "finished"}, {"role", "assistant"}, {"content", "<a&b>"}};
  EXPECT_EQ(EncodeEnvelope(e),
            R"({"id":"id1","channel":"#general","from":"agent","to":null,"unix_millis":42,)"
            R"("payload":{"type":"chat","data":{"content":"\u003ca\u0026b\u003e","role":"assistant","status":"finished"}}})");
  e.SessionID = "s1";
  e.FromUsername = "Bot";
  e.To = {"u1"};
  e.has_to = true;
  e.Payload.data = {{"index", 2}};
  EXPECT_EQ(EncodeEnvelope(e),
            R"({"id":"id1","channel":"#general","session_id":"s1","from":"agent","from_username":"Bot","to":["u1"],)"
            R"("unix_millis":42,"payload":{"type":"chat","data":{"index":2}}})");
}

TEST(Envelope, DecodesLeniently) {
  auto e = DecodeEnvelope(R"({"id":"x","session_id":"s","from":"u","extra":1,"to":["a","b"],"unix_millis":7,
                               "payload":{"type":"chat","data":{"content":"hi"}}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->SessionID, "s");
  EXPECT_EQ(e->Channel, "");
  EXPECT_EQ(e->To, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e->UnixMillis, 7);
  EXPECT_EQ(e->Payload.data["content"], "hi");
}

TEST(Envelope, RejectsMalformedInput) {
  struct Case {
    const char* text;
  } cases[] = {{"not json"}, {"[1,2]"}, {R"({"from":5})"}, {R"({"to":"x"})"}, {R"({"to":[1]})"},
               {R"({"unix_millis":"7"})"}, {R"({"payload":"chat"})"}, {R"({"payload":{"type":3}})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(DecodeEnvelope(c.text));
  }
}

TEST(Envelope, JoinAndConnectedEvent) {
  EXPECT_EQ(JoinMessage("#general"), R"({"type":"join","channel":"general"})");
  EXPECT_EQ(JoinMessage("##x"), R"({"type":"join","channel":"#x"})");
  struct Case {
    const char* text;
    bool ok;
    const char* id;
  } cases[] = {{R"({"type":"connected","data":{"participant_id":"p1"}})", true, "p1"},
               {R"({"data":{"participant_id":5}})", true, ""},
               {R"({"data":"x"})", true, ""},
               {R"({})", true, ""},
               {R"("text")", false, ""},
               {"{", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseConnectedEvent(c.text);
    ASSERT_EQ(bool(id), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(Envelope, UUIDsAreVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = generateUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace hub
