/*
 * Tests the chat client against fakes::FakeModel, a local HTTP server that answers each request
 * with a queued reply (or an OnChat handler) and records the request's path, headers, body, parsed
 * JSON and remote port. The tests check what goes out in each request body, whether a reply is
 * streamed through callbacks or returned whole, and which messages the client writes to its
 * history manager afterwards. Failures such as HTTP errors, bad JSON, callback errors,
 * cancellation, idle limits and size caps end the exchange with a "meta" message carrying the
 * error as its finish reason. Other tests cover tool-call rounds, profile switching and rewriting
 * history with a processor.
 */
#include "openai/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_model.h"
#include "fakes/temp_dir.h"

namespace openai {
namespace {

using namespace std::chrono_literals;
using fakes::ContentChunk;
using fakes::ModelReply;
using fakes::ToolCallChunk;
using fakes::WholeReply;
using nlohmann::json;

// Two overloads give a list of roles, one for stored Message values and one for JSON message
// arrays from request bodies, so both can be compared with the same vectors.
std::vector<std::string> Roles(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.Role);
  return out;
}

std::vector<std::string> Roles(const json& messages) {
  std::vector<std::string> out;
  for (const json& m : messages) out.push_back(m["role"]);
  return out;
}

class ClientTest : public testing::Test {
 protected:
  // Uses the fake server's base URL unless one is given, and sets model "m", which the request
  // bodies are later checked against.
  std::unique_ptr<Client> Make(std::vector<Option> options = {}, std::string base = "") {
    auto made = New("key", base.empty() ? model_.BaseURL() : base, std::move(options));
    EXPECT_TRUE(made) << made.error().text();
    (*made)->SetModel("m");
    return std::move(*made);
  }
  // Reads back every message the client's history manager has stored, for checking what an
  // exchange recorded.
  std::vector<Message> History(Client& c) { return *c.HistoryManager()->Load(); }

  // Each test gets its own fake server, and its queued replies are consumed in request order.
  fakes::FakeModel model_;
};

TEST_F(ClientTest, NewAndEndpoint) {
  // An empty key, an empty base URL and a null history manager are each refused with a fixed
  // message.
  EXPECT_EQ(New("", "http://x").error().text(), "api key cannot be empty");
  EXPECT_EQ(New("k", "").error().text(), "base url cannot be empty");
  EXPECT_EQ(New("k", "http://x", {WithHistoryManager(std::shared_ptr<history::Manager>())}).error().text(),
            "history manager cannot be nil");
  fakes::TempDir dir;
  dir.Write("file", "x");
  // The folder lies beneath a regular file, so it cannot be created and New fails.
  EXPECT_FALSE(New("k", "http://x", {WithHistoryManager(history::Folder(dir / "file" / "sub"))}));

  const std::string root = "http://127.0.0.1:" + std::to_string(model_.Port());
  // A base ending in a plain path gets "/chat/completions" appended, with no doubled slash after a
  // trailing "/". A base already ending in "/chat/completions" is used as given.
  struct Case {
    std::string base, path;
  } cases[] = {
      {root + "/api", "/api/chat/completions"},
      {root + "/api/", "/api/chat/completions"},
      {root + "/x/chat/completions", "/x/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    model_.Push(ModelReply::Json(WholeReply("ok")));
    auto client = Make({}, c.base);
    ASSERT_TRUE(client->Emit({}, UserText("hi")));
    EXPECT_EQ(model_.Requests().back().path, c.path);
  }
  // The option runs on the request parameters and clears the model, so Emit returns this error.
  EXPECT_EQ(Make()->Emit({}, UserText("x"), {[](RequestParam& p) { p.model.clear(); }}).error().text(),
            "model cannot be empty");
}

// Tool executors and callbacks run while an exchange holds the client's lock;
// they may still reach the history store.
TEST_F(ClientTest, HistoryManagerTakesNoLock) {
  auto client = Make();
  // The test thread holds the client's lock while another thread asks for the history manager,
  // which must return within 2s. Unlocking before get() lets a blocked call finish, so the
  // future's destructor cannot hang the test.
  client->Lock();
  auto store = std::async(std::launch::async, [&] { return client->HistoryManager(); });
  const bool returned = store.wait_for(2s) == std::future_status::ready;
  client->Unlock();
  EXPECT_TRUE(returned) << "HistoryManager waited for the client's lock";
  EXPECT_NE(store.get(), nullptr);
}

TEST_F(ClientTest, WholeExchangesRecordHistory) {
  // WithVendor's value comes back in the reply's Vendor field.
  auto client = Make({WithVendor("acme")});
  client->SetSystemPrompt("be brief");
  model_.Push(ModelReply::Json(WholeReply("first")));
  model_.Push(ModelReply::Json(WholeReply("second")));

  auto reply = client->Emit({}, UserText("q1"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Text(), "first");
  EXPECT_EQ(reply->Vendor, "acme");
  EXPECT_EQ(reply->ID, "chatcmpl-fake");
  EXPECT_EQ(reply->Usage->TotalTokens, 5);
  EXPECT_GT(reply->UnixSecs, 0);

  // The system prompt is already in history after the first exchange, so the second request still
  // sends "be brief".
  client->SetSystemPrompt("ignored now");
  ASSERT_TRUE(client->Emit({}, UserText("q2")));

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The same client-side port on both requests shows that one connection carried both.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "the connection is reused";
  EXPECT_EQ(requests[0].headers["Authorization"], "Bearer key");
  EXPECT_EQ(requests[0].headers["Content-Type"], "application/json");
  EXPECT_TRUE(requests[0].body.ends_with("}\n"));
  const json& body = requests[0].json;
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["n"], 1);
  EXPECT_EQ(body["max_tokens"], 4096);
  // No stream callback is set, so the request is a whole one and carries no "stream" key.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(Roles(body["messages"]), (std::vector<std::string>{"system", "user"}));
  EXPECT_FALSE(body["messages"][0].contains("unix_secs")) << "history messages go out verbatim";
  EXPECT_TRUE(body["messages"][1].contains("unix_secs")) << "the new batch goes out as it is";
  EXPECT_EQ(requests[1].json["messages"][0]["content"], "be brief");
  EXPECT_EQ(Roles(requests[1].json["messages"]),
            (std::vector<std::string>{"system", "user", "assistant", "user"}));

  // The history now holds the system prompt, both questions and both replies, in the order they
  // were sent or received.
  EXPECT_EQ(Roles(History(*client)), (std::vector<std::string>{"system", "user", "assistant", "user", "assistant"}));
}

TEST_F(ClientTest, StreamedExchange) {
  auto client = Make();
  std::vector<std::string> calls;
  client->SetStreamCallback([&](std::string_view content, std::string_view reasoning, std::string_view finish) {
    calls.push_back(std::string(content) + "|" + std::string(reasoning) + "|" + std::string(finish));
    return act::Status();
  });
  // The usage chunk carries no text and causes no callback, so there are four calls for five
  // chunks. Its counts add up to a total of 7 + 3 = 10.
  model_.Push(ModelReply::Stream({fakes::ReasoningChunk("hmm"), ContentChunk("a"), ContentChunk("b"),
                                  ContentChunk("c", "stop"), fakes::UsageChunk(7, 3)}));
  auto reply = client->Emit({}, UserText("hi"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{"|hmm|", "a||", "b||", "c||stop"}));
  // The streamed pieces "a", "b" and "c" are joined into a single content part.
  ASSERT_EQ(reply->Content.size(), 1u);
  EXPECT_EQ(reply->Text(), "abc");
  EXPECT_EQ(reply->Reasoning, "hmm");
  EXPECT_EQ(reply->FinishReason, "stop");
  EXPECT_EQ(reply->Model, "fake-model");
  EXPECT_EQ(reply->Usage->TotalTokens, 10);
  const json body = model_.Requests()[0].json;
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  // The message stored last in history equals the reply that Emit returned.
  EXPECT_EQ(History(*client).back(), *reply);
}

// A callback given with the exchange gets that exchange's pieces; the
// client's own callback gets none of them, and an exchange without one
// streams to the client's again.
TEST_F(ClientTest, StreamCallbackPerExchange) {
  auto client = Make();
  std::string installed, given;
  client->SetStreamCallback([&](std::string_view content, auto, auto) {
    installed += content;
    return act::Status();
  });
  model_.Push(ModelReply::Stream({ContentChunk("a"), ContentChunk("b", "stop")}));
  model_.Push(ModelReply::Stream({ContentChunk("c", "stop")}));
  // WithStreamCallback given as an Emit option applies only to this exchange.
  auto first = client->Emit({}, UserText("one"), {openai::WithStreamCallback([&](std::string_view content, auto, auto) {
                                                   given += content;
                                                   return act::Status();
                                                 })});
  ASSERT_TRUE(first) << first.error().text();
  auto second = client->Emit({}, UserText("two"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(given, "ab");
  EXPECT_EQ(installed, "c");
  // The first request streams because a callback was in effect for it.
  EXPECT_EQ(model_.Requests()[0].json["stream"], true);
}

TEST_F(ClientTest, ToolRoundsRecordResultsInOrder) {
  auto client = Make();
  std::vector<std::string> seen;
  client->SetTools({tool::New("f", "adds").Params(tool::Int("a"), tool::Int("b")).Func([&](const json& args) {
    seen.push_back(args.dump());
    return act::Result<std::string>(std::to_string(tool::arg::Int(args, "a") + tool::arg::Int(args, "b")));
  })});
  std::vector<std::string> events;
  client->SetToolCallCallback([&](const ToolCallEvent& e) { events.push_back(json(e).dump()); });
  client->SetStreamCallback([](auto, auto, auto) { return act::Status(); });
  // The second chunk has an empty id and name, so its fragment continues call c1, and the
  // arguments join into {"a":1,"b":2}. The third chunk opens call c2 at index 1 and names g, which
  // is not a registered tool.
  model_.Push(ModelReply::Stream({ToolCallChunk("c1", "f", "{\"a\":1,"), ToolCallChunk("", "", "\"b\":2}"),
                                  ToolCallChunk("c2", "g", "{}", 1), fakes::FinishChunk("tool_calls")}));
  model_.Push(ModelReply::Stream({ContentChunk("3", "stop")}));

  auto reply = client->Emit({}, UserText("add"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Text(), "3");
  // The executor runs once, only for f, and gets the joined arguments, returning 1 + 2 = 3.
  EXPECT_EQ(seen, std::vector<std::string>{R"({"a":1,"b":2})"});
  // Each call produces a "before" event and an "after" event. The unknown tool's "after" event
  // carries the error text instead of a result.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"arguments":"{\"a\":1,\"b\":2}","name":"f","stage":"before"})",
                        R"({"arguments":"{\"a\":1,\"b\":2}","name":"f","result":"3","stage":"after"})",
                        R"({"arguments":"{}","name":"g","stage":"before"})",
                        R"({"arguments":"{}","error":"ERROR: unknown tool: g","name":"g","stage":"after"})"}));

  std::vector<Message> history = History(*client);
  // Both tool results are stored in call order after the assistant message that asked for them,
  // followed by the final answer.
  ASSERT_EQ(Roles(history), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
  ASSERT_EQ(history[1].ToolCalls.size(), 2u);
  EXPECT_EQ(history[1].ToolCalls[0], (ToolCall{"c1", "function", {"f", R"({"a":1,"b":2})"}}));
  EXPECT_EQ(history[1].ToolCalls[1], (ToolCall{"c2", "function", {"g", "{}"}}));
  EXPECT_EQ(history[2].ToolCallID, "c1");
  EXPECT_EQ(history[2].Text(), "3");
  EXPECT_EQ(history[3].ToolCallID, "c2");
  EXPECT_EQ(history[3].Text(), "ERROR: unknown tool: g");

  // The second request sends the results of round one back, along with the tool schema for f.
  const json second = model_.Requests()[1].json;
  EXPECT_EQ(Roles(second["messages"]), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
  EXPECT_EQ(second["tools"][0]["function"]["name"], "f");
}

TEST_F(ClientTest, MaxRoundsThenInterruptedCalls) {
  auto client = Make();
  // The limit is 2, and every reply asks for another call, so the exchange stops after two
  // requests.
  client->SetMaxToolCalls(2);
  client->SetTools({tool::New("f", "").Func([] { return act::Result<std::string>("ok"); })});
  model_.OnChat([](const fakes::RecordedRequest&) {
    return ModelReply::Json(WholeReply("", "tool_calls", {fakes::ToolCallJSON("c9", "f", "{}")}));
  });
  auto reply = client->Emit({}, UserText("loop"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "max tool call rounds exceeded");
  EXPECT_EQ(model_.RequestCount(), 2u);
  std::vector<Message> history = History(*client);
  // Call c9 from the second assistant message never runs. The exchange ends with a meta message
  // whose finish reason is the error.
  EXPECT_EQ(Roles(history), (std::vector<std::string>{"user", "assistant", "tool", "assistant", "meta"}));
  EXPECT_EQ(history.back().FinishReason, "max tool call rounds exceeded");

  model_.OnChat(nullptr);
  model_.Push(ModelReply::Json(WholeReply("fine")));
  ASSERT_TRUE(client->Emit({}, UserText("next")));
  const json sent = model_.Requests().back().json["messages"];
  // For the next exchange, a tool message for the unanswered c9 is inserted before the new user
  // message. The meta message stays in the stored history but is not sent.
  EXPECT_EQ(Roles(sent), (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "user"}));
  EXPECT_EQ(sent[4]["tool_call_id"], "c9");
  EXPECT_EQ(sent[4]["content"], "ERROR: tool call was interrupted (finish_reason=tool_calls), please retry");
  // The interrupted-call tool message is also written to history, after the meta message.
  EXPECT_EQ(Roles(History(*client)), (std::vector<std::string>{"user", "assistant", "tool", "assistant", "meta",
                                                                "tool", "user", "assistant"}));
}

TEST_F(ClientTest, LengthAndEmptyRepliesGetFeedback) {
  struct Case {
    const char* name;
    json first;
    // Only next_roles[0] is checked. It is the role of the feedback message stored just before the
    // final reply.
    std::vector<std::string> next_roles;  // roles of the batch sent after the first reply
    std::string next_text;
  } cases[] = {
      {"length without calls", WholeReply("cut", "length"), {"user"},
       "[System reminder] Your previous response was truncated due to the output length limit. Please provide a "
       "shorter response."},
      {"length with a call", WholeReply("", "length", {fakes::ToolCallJSON("c1", "f", "{\"x\":")}), {"tool"},
       "ERROR: output truncated due to length limit. Your tool call was NOT executed. Please retry with shorter "
       "arguments or break the work into smaller pieces."},
      {"empty", WholeReply("", "stop", {}), {"user"}, "[System reminder] Your response was empty. Please try again."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the "empty" case, the message content is set to JSON null before the reply is queued.
    if (std::string(c.name) == "empty") c.first["choices"][0]["message"]["content"] = nullptr;
    auto client = Make();
    model_.Push(ModelReply::Json(c.first));
    model_.Push(ModelReply::Json(WholeReply("done")));
    std::size_t before = model_.RequestCount();
    auto reply = client->Emit({}, UserText("go"));
    ASSERT_TRUE(reply) << reply.error().text();
    // model_ lives across all cases, so the count is compared with its value before this case.
    // Each case costs exactly two requests: the first reply and the retry.
    ASSERT_EQ(model_.RequestCount(), before + 2);
    const json sent = model_.Requests().back().json["messages"];
    EXPECT_EQ(sent.back()["content"], c.next_text);
    std::vector<Message> history = History(*client);
    const bool truncated = c.first["choices"][0]["finish_reason"] == "length";
    // A truncated reply is not recorded; an empty one is.
    EXPECT_EQ(history.size(), truncated ? 3u : 4u);
    // The feedback message is second to last. A truncated reply gives user, feedback, "done" (3
    // messages). An empty reply gives user, empty assistant, feedback, "done" (4 messages).
    EXPECT_EQ(history[history.size() - 2].Role, c.next_roles[0]);
  }
}

TEST_F(ClientTest, ErrorsEndTheExchangeAsMeta) {
  // 3 << 20 = 3145728 bytes of content in a single data line, which is more than the 1048576-byte
  // line limit in the expected error.
  std::string huge = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(3 << 20, 'x') + "\"}}]}\n\n";
  struct Case {
    const char* name;
    bool stream;
    ModelReply reply;
    std::string finish;   // the meta message's finish reason
    std::string content;  // and its content
  } cases[] = {
      {"401", false, ModelReply::Status(401, "bad key"), "401 Unauthorized", "bad key"},
      {"500 streamed", true, ModelReply::Status(500, "  boom\n"), "500 Internal Server Error", "boom"},
      {"missing choices", false, ModelReply::Json({{"id", "x"}, {"choices", json::array()}}), "empty choice", ""},
      {"not json", false, ModelReply::Status(200, "<html>", "text/html"), "bad reply: parse error", ""},
      {"malformed chunk", true, ModelReply::EventStream().Event(ContentChunk("a")).Raw("data: {\"choices\":\n\n"),
       "bad stream chunk: parse error", ""},
      {"body cut", true, ModelReply::EventStream().Event(ContentChunk("a")).Cut(), "reply body:", ""},
      {"several MB line", true, ModelReply::EventStream().Raw(huge).Done(), "stream line longer than 1048576 bytes", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Make();
    if (c.stream) client->SetStreamCallback([](auto, auto, auto) { return act::Status(); });
    model_.Push(std::move(c.reply));
    auto reply = client->Emit({}, UserText("hi"));
    ASSERT_FALSE(reply);
    std::vector<Message> history = History(*client);
    ASSERT_EQ(Roles(history), (std::vector<std::string>{"user", "meta"}));
    // rfind(c.finish, 0) == 0 checks only that the finish reason starts with the expected text,
    // since messages such as "reply body:" go on with further detail.
    EXPECT_EQ(history[1].FinishReason.rfind(c.finish, 0), 0u) << history[1].FinishReason;
    EXPECT_EQ(history[1].Text(), c.content);
    EXPECT_GT(history[1].UnixSecs, 0);
    if (std::string(c.name) == "401") {
      // For an HTTP error, the returned error is the status line and the body joined by a blank
      // line.
      EXPECT_EQ(reply.error().text(), "401 Unauthorized\n\nbad key");
    }
  }
}

TEST_F(ClientTest, StreamCallbackErrorStopsTheExchange) {
  auto client = Make();
  client->SetStreamCallback([](auto, auto, auto) -> act::Status { return act::Fail(act::Error("hub gone")); });
  // Hang keeps the response open after the first chunk, so only the callback's error can end the
  // exchange.
  model_.Push(ModelReply::EventStream().Event(ContentChunk("a")).Hang());
  auto reply = client->Emit({}, UserText("hi"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "hub gone");
  // The callback's error text becomes the finish reason of the meta message.
  EXPECT_EQ(History(*client).back().FinishReason, "hub gone");
}

TEST_F(ClientTest, CancellationFromAnotherThreadIsPrompt) {
  auto client = Make();
  std::stop_source stop;
  std::atomic<bool> first{false};
  client->SetStreamCallback([&](auto, auto, auto) {
    first = true;
    return act::Status();
  });
  model_.Push(ModelReply::EventStream().Event(ContentChunk("a")).Hang());
  std::jthread canceller([&] {
    // The canceller waits up to 1000 × 5ms = 5s for the first streamed chunk, then requests a stop
    // while the body hangs.
    for (int i = 0; i < 1000 && !first; ++i) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = client->Emit(stop.get_token(), UserText("hi"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(act::kCanceled)) << reply.error().text();
  EXPECT_EQ(reply.error().text(), "context canceled");
  // Emit must give up within 2s of the stop and report kCanceled with the text "context canceled".
  EXPECT_LT(took, 2s);
  EXPECT_EQ(History(*client).back().FinishReason, "context canceled");
}

TEST_F(ClientTest, IdleTimeout) {
  auto slow = ModelReply::EventStream();
  // Five chunks, each followed by a 100ms stall. Every gap is under the 300ms limit, so the
  // "steady trickle" case succeeds even though the whole reply takes about 500ms.
  for (int i = 0; i < 5; ++i) slow.Event(ContentChunk("x")).Stall(100ms);
  slow.Event(ContentChunk("", "stop")).Done();
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    ModelReply reply;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"silent body", 300ms, ModelReply::EventStream().Event(ContentChunk("a")).Hang(),
       "idle timeout: no data received for 300ms"},
      {"silent before the first byte", 300ms, ModelReply::EventStream().Hang(), "idle timeout: no data received for 300ms"},
      {"steady trickle", 300ms, slow, ""},
      {"no limit", 0ms, ModelReply::EventStream().Stall(400ms).Event(ContentChunk("ok", "stop")).Done(), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Make({WithIdleTime(c.idle)});
    client->SetStreamCallback([](auto, auto, auto) { return act::Status(); });
    model_.Push(std::move(c.reply));
    auto reply = client->Emit({}, UserText("hi"));
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << reply.error().text();
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.error);
    EXPECT_TRUE(reply.error().Is(kIdleTimeout));
    EXPECT_EQ(History(*client).back().FinishReason, c.error);
  }
  // The duration is printed in hours, minutes and seconds with zero parts kept after the largest
  // unit: 90s prints as 1m30s and 2h prints as 2h0m0s.
  EXPECT_EQ(IdleTimeoutError(60s).text(), "idle timeout: no data received for 1m0s");
  EXPECT_EQ(IdleTimeoutError(90s).text(), "idle timeout: no data received for 1m30s");
  EXPECT_EQ(IdleTimeoutError(2h).text(), "idle timeout: no data received for 2h0m0s");
}

// A server that accepts the connection and never answers: the wait for the
// headers is cut off by the idle limit too.
TEST_F(ClientTest, IdleLimitCoversTheWaitForHeaders) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  // The address is zero-initialised, so the port is 0 and bind picks a free one, which getsockname
  // then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);  // the kernel accepts; nobody answers
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  // Both the streamed and the whole path must fail with the idle error, well under 5s, while
  // waiting for headers.
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    auto client = Make({WithIdleTime(300ms)}, base);
    if (streamed) client->SetStreamCallback([](auto, auto, auto) { return act::Status(); });
    const auto start = std::chrono::steady_clock::now();
    auto reply = client->Emit({}, UserText("hi"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "idle timeout: no data received for 300ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  ::close(server);
}

// A stream that never ends fails at the reply's size cap instead of growing
// without bound.
TEST_F(ClientTest, EndlessStreamStopsAtTheSizeCap) {
  auto client = Make();
  client->SetStreamCallback([](auto, auto, auto) { return act::Status(); });
  auto endless = ModelReply::EventStream().Event(ContentChunk("a"));
  // Each line starting with ": " is a stream comment of about 1,000,003 bytes, under the
  // 1048576-byte line limit. Forty of them come to about 40 MB, which passes the 33554432-byte (32
  // MiB) cap for the whole reply.
  const std::string comment = ": " + std::string(1000000, 'x') + "\n";
  for (int i = 0; i < 40; ++i) endless.Raw(comment);
  model_.Push(std::move(endless.Hang()));
  auto reply = client->Emit({}, UserText("hi"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "reply stream exceeds 33554432 bytes");
}

TEST_F(ClientTest, ProfileSwitch) {
  auto client = Make();
  client->SetTools({tool::New("a", "").Func([] { return act::Result<std::string>("A"); }),
                    tool::New("b", "").Func([] { return act::Result<std::string>("B"); })});
  // SetProfileSwitcher adds a tool named "switch", so the first request offers a, b and switch
  // (three tools).
  client->SetProfileSwitcher("switch", [](const std::string& tag) -> act::Result<Profile> {
    if (tag != "fast") return act::Fail(act::Error("no profile " + tag));
    // The profile gives the system prompt, the model, the reasoning effort and the tool names.
    // "ghost" matches no registered tool.
    return Profile{"new prompt", "m2", "low", {"b", "ghost"}};
  });
  model_.Push(ModelReply::Json(WholeReply("", "tool_calls", {fakes::ToolCallJSON("s1", "switch", R"({"tag":"fast"})")})));
  model_.Push(ModelReply::Json(WholeReply("ok")));
  ASSERT_TRUE(client->Emit({}, UserText("hi")));

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["tools"].size(), 3u);
  const json& second = requests[1].json;
  EXPECT_EQ(second["model"], "m2");
  EXPECT_EQ(second["reasoning_effort"], "low");
  EXPECT_EQ(second["messages"][0]["role"], "system");
  EXPECT_EQ(second["messages"][0]["content"], "new prompt");
  std::vector<std::string> tools;
  for (const json& t : second["tools"]) tools.push_back(t["function"]["name"]);
  // Tool order in the request is not asserted, so the names are sorted before comparing. Only b
  // and the switch tool remain; a and ghost are gone.
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"b", "switch"}));
  EXPECT_EQ(History(*client)[3].Text(), "") << "the switch's result is empty";
}

TEST_F(ClientTest, HistoryProcessing) {
  fakes::TempDir dir;
  auto client = Make({WithHistoryManager(history::Folder(dir.path()))});
  // The session path {"u", "s"} maps to the file u/s.jsonl in the folder.
  ASSERT_TRUE(client->Bind({"u", "s"}));
  model_.Push(ModelReply::Json(WholeReply("one")));
  ASSERT_TRUE(client->Emit({}, UserText("q")));
  Message meta;
  meta.Role = "meta";
  meta.FinishReason = "old error";
  ASSERT_TRUE(client->HistoryManager()->Append({meta}));

  auto keep_last = [](std::vector<Message> list) -> act::Result<std::vector<Message>> {
    // keep_last returns only the last element of the list it is given.
    return std::vector<Message>{list.back()};
  };
  ASSERT_TRUE(client->ProcessHistory(keep_last));
  std::vector<Message> history = History(*client);
  ASSERT_EQ(history.size(), 1u);
  // The meta message appended after the reply is not the last element that keep_last saw, since
  // the message kept is the assistant's "one".
  EXPECT_EQ(history[0].Text(), "one");
  EXPECT_TRUE(history[0].ID.empty()) << "a rewritten history holds verbatim copies";
  // The rewritten file holds only content, model and role, with no id or unix_secs.
  EXPECT_EQ(fakes::TempDir::Read(dir / "u/s.jsonl"), "{\"content\":\"one\",\"model\":\"fake-model\",\"role\":\"assistant\"}\n");
  // An error from the processor is returned by ProcessHistory as it is.
  EXPECT_EQ(client->ProcessHistory([](auto) -> act::Result<std::vector<Message>> {
    return act::Fail(act::Error("nope"));
  }).error().text(), "nope");

  // Set as the client's processor, it runs in the background after each exchange.
  client->SetHistoryProcessor(keep_last);
  model_.Push(ModelReply::Json(WholeReply("two")));
  ASSERT_TRUE(client->Emit({}, UserText("q2")));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (History(*client).size() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  history = History(*client);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Text(), "two");
}

}  // namespace
}  // namespace openai
