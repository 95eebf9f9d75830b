/*
 * Checks the JSON text of chat messages, requests and replies against exact literals, and the
 * parsers against expected values or error prefixes. Each test builds values in code and runs them
 * through Marshal, or through UnmarshalMessage, ParseResponse or ParseStreamChunk. Verbatim()
 * copies drop the history fields that full messages keep: unix_secs, id, vendor, usage and
 * finish_reason. Parse failures pass when the error text begins with the expected prefix.
 */
#include "openai/message.h"
#include "openai/request.h"

#include <cmath>

#include <gtest/gtest.h>

namespace openai {
namespace {

// Sets every history field so the full and Verbatim() dumps differ. The token counts (1, 2, 3 and
// reasoning 4) are all distinct, so a swapped field would show in the dump.
Message Assistant() {
  Message m;
  m.ID = "r1";
  m.Role = "assistant";
  m.Reasoning = "think";
  m.Content = {ContentPart::TextPart("ok")};
  m.Model = "m1";
  m.UnixSecs = 5;
  m.Vendor = "v";
  m.FinishReason = "stop";
  m.Usage = Usage{1, 2, 3, PromptTokensDetails{0}, CompletionTokensDetails{4}};
  return m;
}

TEST(MessageJSON, Writes) {
  Message hi = UserText("hi");
  hi.UnixSecs = 1700000000;
  Message calls;
  calls.Role = "assistant";
  // The expected text for this message has no content key at all, so a lone empty text part is
  // left out of the dump.
  calls.Content = {ContentPart::TextPart("")};
  calls.ToolCalls = {ToolCall{"c1", "function", {"f", "{\"a\":1}"}}};
  Message mixed = UserText("look");
  mixed.Content.push_back(ContentPart::ImagePart("http://x/a.png"));
  Message image;
  image.Role = "user";
  image.Content = {ContentPart::ImagePart("http://x/a.png")};
  Message escaped = UserText("<a> & \u2028");
  Message tool_result;
  tool_result.Role = "tool";
  tool_result.ToolCallID = "c1";
  tool_result.Content = {ContentPart::TextPart("done")};

  struct Case {
    const char* name;
    Message message;
    std::string want;
  } cases[] = {
      {"plain user", hi, R"({"content":"hi","role":"user","unix_secs":1700000000})"},
      {"verbatim user", hi.Verbatim(), R"({"content":"hi","role":"user"})"},
      {"tool calls without content", calls.Verbatim(),
       R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]})"},
      {"text and image", mixed.Verbatim(),
       R"({"content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"http://x/a.png"}}],"role":"user"})"},
      {"image only", image.Verbatim(), R"({"content":[{"type":"image_url","image_url":{"url":"http://x/a.png"}}],"role":"user"})"},
      {"full assistant", Assistant(),
       R"({"content":"ok","finish_reason":"stop","id":"r1","model":"m1","reasoning_content":"think","role":"assistant","unix_secs":5,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{},"completion_tokens_details":{"reasoning_tokens":4}},"vendor":"v"})"},
      {"verbatim assistant", Assistant().Verbatim(),
       R"({"content":"ok","model":"m1","reasoning_content":"think","role":"assistant"})"},
      {"html escaping", escaped.Verbatim(), R"({"content":"\u003ca\u003e \u0026 \u2028","role":"user"})"},
      {"tool result", tool_result.Verbatim(), R"({"content":"done","role":"tool","tool_call_id":"c1"})"},
  };
  // All cases share one EXPECT_EQ, so SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.message), c.want);
  }
  EXPECT_FALSE(hi.verbatim) << "Verbatim() must not mark the original";
}

TEST(MessageJSON, Reads) {
  Message x = UserText("x");
  // Content null must parse to a message with no parts set, unlike content "" which must equal
  // UserText(""), so the two inputs stay distinct.
  Message none;
  none.Role = "user";
  Message empty_text = UserText("");
  // A case with want set must parse to an equal Message. A case with nullopt must fail, and its
  // error must begin with the given prefix.
  struct Case {
    const char* input;
    std::optional<Message> want;  // nullopt: fails
    std::string error;            // expected error prefix
  } cases[] = {
      {R"({"role":"bot"})", std::nullopt, "invalid role: bot"},
      {R"({"content":"x"})", std::nullopt, "invalid role: "},
      {R"({"role":"user","content":"x"})", x, ""},
      {R"({"role":"user","content":[{"type":"text","text":"x"}]})", x, ""},
      {R"({"role":"user","content":null})", none, ""},
      {R"({"role":"user","content":""})", empty_text, ""},
      {R"({"role":"user","content":[{"type":"audio"}]})", std::nullopt, "message: content: expected string"},
      {R"({"role":"user","content":5})", std::nullopt, "message: content: expected string"},
      {R"({"role":"user","unix_secs":"5"})", std::nullopt, "message: unix_secs: expected integer, got string"},
      {R"({"role":"user")", std::nullopt, "parse error"},
      {R"([1])", std::nullopt, "message: expected object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    act::Result<Message> got = UnmarshalMessage(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // rfind from position 0 can only match at the start, so this is a prefix test. For example,
      // "parse error" accepts whatever parser detail follows it.
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    }
  }
  // Inside a message an audio part fails under the "message: content: expected string" prefix.
  // Calling the part parser directly shows its own text, which names the type.
  act::Result<ContentPart> audio = ParseContentPart(nlohmann::json::parse(R"({"type":"audio"})"));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().text(), "invalid part type: audio");
}

// Marshalling a full message and parsing it back must give an equal Message, including id, vendor,
// usage, finish_reason and tool calls.
TEST(MessageJSON, RoundTripKeepsHistoryFields) {
  Message m = Assistant();
  m.ToolCalls = {ToolCall{"c1", "function", {"f", "{}"}}};
  act::Result<Message> back = UnmarshalMessage(Marshal(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(RequestJSON, Writes) {
  Request plain;
  plain.Model = "m";
  plain.Reasoning = "auto";
  plain.Messages = {UserText("hi").Verbatim()};

  // Copies plain so the two requests differ only in the fields set below.
  Request streamed = plain;
  streamed.Stream = true;
  streamed.Reasoning = "high";
  streamed.MaxTokens = 4096;
  streamed.Temperature = 0.5;
  ToolDeclaration decl;
  decl.Function.Name = "f";
  decl.Function.Parameters.Type = "object";
  streamed.Tools = {decl};

  // A NaN temperature must still be written, as null, rather than dropped or making Marshal fail.
  Request nan = plain;
  nan.Temperature = std::nan("");

  // In every case n is written as 1. Reasoning "auto" is left out, while "high" becomes
  // reasoning_effort, and Stream adds stream_options with include_usage.
  struct Case {
    const char* name;
    Request request;
    std::string want;
  } cases[] = {
      {"defaults left out", plain, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","n":1})"},
      {"everything", streamed,
       R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"m","n":1,"reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},"temperature":0.5,"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object"}}}]})"},
      {"not a number is written", nan, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","n":1,"temperature":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.request), c.want);
  }
}

TEST(ReplyJSON, Reads) {
  act::Result<Response> r = ParseResponse(
      R"({"id":"x","created":3,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].FinishReason, "tool_calls");
  // Content null in a reply yields an empty Content list rather than one empty text part.
  EXPECT_TRUE(r->Choices[0].Message.Content.empty());
  EXPECT_EQ(r->Choices[0].Message.ToolCalls[0].Function.Name, "f");
  EXPECT_EQ(r->Usage.TotalTokens, 3);

  act::Result<StreamChunk> c = ParseStreamChunk(
      R"({"id":"x","choices":[{"index":0,"delta":{"content":"a","tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a"}}]},"finish_reason":null}]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Choices[0].Delta.Content, "a");
  // The arguments fragment is not valid JSON on its own; the chunk parser must keep it as raw
  // text.
  EXPECT_EQ(c->Choices[0].Delta.ToolCalls[0].Function.Arguments, "{\"a");

  // Each input fails on a type check: choices is not an array, delta content is a number, and the
  // role is outside the accepted set.
  EXPECT_FALSE(ParseStreamChunk(R"({"choices":"x"})"));
  EXPECT_FALSE(ParseStreamChunk(R"({"choices":[{"delta":{"content":5}}]})"));
  EXPECT_FALSE(ParseResponse(R"({"choices":[{"message":{"role":"robot"}}]})"));
}

}  // namespace
}  // namespace openai
