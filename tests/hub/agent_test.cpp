// AgentService against the fake hub and the fake model, over real sockets.
#include "hub/agent_service.h"

#include <set>

#include <gtest/gtest.h>

#include "act/log.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_model.h"
#include "fakes/temp_dir.h"

namespace hub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects log lines so tests can look for them.
class LogCapture : public act::LogSink {
 public:
  // Echoes to stderr when HUB_TEST_LOG is set, so a test's log can be watched live; the echo
  // happens outside the lock.
  void Write(std::string_view bytes) override {
    if (std::getenv("HUB_TEST_LOG")) std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  bool Has(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return text_.find(needle) != std::string::npos;
  }
  // Polls every 5ms until the deadline; Has takes the lock once per check, so the code under test
  // can keep writing in between.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(needle)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool WaitForCount(std::string_view needle, std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string t = text();
      std::size_t count = 0;
      // Advancing by one from each match also counts overlapping occurrences.
      for (std::size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// value gives an empty string when the payload's data has no status.
std::string Status(const json& env) { return env["payload"]["data"].value("status", ""); }
// "reply<content><index>" for reply pieces, the status for the rest.
std::string Piece(const json& env) {
  std::string s = Status(env);
  // A reply piece with content "a" and index 0 becomes "replya0", so one string checks status,
  // text and order together.
  if (s == "reply") s += env["payload"]["data"].value("content", "") + std::to_string(env["payload"]["data"]["index"].get<int>());
  return s;
}
std::string Content(const json& env) { return env["payload"]["data"].value("content", ""); }
// The text of a chat message as the model service receives it.
std::string Text(const json& m) {
  // Content is either a plain string or an array of parts, as in the local history file below; for
  // the array form only the first part's text is read.
  if (m["content"].is_string()) return m["content"];
  return m["content"][0]["text"];
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture becomes the process-wide log writer before the service starts, so startup lines
    // are kept; TearDown puts stderr back.
    log_ = std::make_shared<LogCapture>();
    act::SetLogWriter(log_);
    cfg_.OpenAI.APIKey = "model-key";
    cfg_.OpenAI.BaseURL = model_.BaseURL();
    cfg_.OpenAI.Model = "m1";
    cfg_.Tidewell.WsURL = hub_.ws_url();
    cfg_.Tidewell.APIKey = "hub-key";
    cfg_.Tidewell.Channel = "#general";
    cfg_.Tidewell.Username = "Bot";
    cfg_.SystemPrompt = "you are helpful";
    cfg_.WikiRoot = dir_.path().string();
    // Retry delays start at 10ms and double up to 40ms; the retry tests read these back from the
    // log as 10ms, 20ms, 40ms.
    options_.first_retry_delay = 10ms;
    options_.max_retry_delay = 40ms;
    options_.metrics_period = 20ms;
    options_.clients.first_pause = 1ms;
  }

  void Start(bool wait_join = true) {
    service_ = std::make_unique<AgentService>(cfg_, Toolbox{}, options_);
    // Run blocks until Shutdown, so it runs on its own thread and its status is kept for Stop to
    // check.
    runner_ = std::jthread([this] { result_ = service_->Run(); });
    if (wait_join) {
      // A failed ASSERT here returns only from Start; the calling test goes on.
      ASSERT_TRUE(WaitJoins(1));
    }
  }

  bool WaitJoins(std::size_t n) {
    // Each connection the agent makes sends one join, so n joins counted over every received
    // message mean n connections were set up.
    return hub_.WaitUntil([n](const auto& all) {
      std::size_t joins = 0;
      for (const auto& r : all) joins += r.json.is_object() && r.json.value("type", "") == "join";
      return joins >= n;
    });
  }

  void Stop() {
    // Safe to call twice: once from a test body and again from TearDown, where the joined thread
    // is no longer joinable.
    if (!runner_.joinable()) return;
    service_->Shutdown();
    runner_.join();
    EXPECT_TRUE(result_) << result_.error().text();
  }

  void TearDown() override {
    // The runner thread uses service_, so it is joined before the service is destroyed.
    Stop();
    service_.reset();
    act::SetLogWriter(act::StderrSink());
  }

  std::vector<std::string> Statuses(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : hub_.Envelopes(session)) out.push_back(Status(e));
    return out;
  }

  // These are declared before service_, so the directory, hub and model are destroyed after the
  // service and its thread.
  fakes::TempDir dir_;
  fakes::FakeHub hub_{"agent-pid"};
  fakes::FakeModel model_;
  config::Config cfg_;
  AgentOptions options_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<AgentService> service_;
  std::jthread runner_;
  act::Status result_;
};

TEST_F(AgentTest, ChatRoundTripStreamsPiecesBetweenThinkingAndFinished) {
  // Reasoning and content chunks interleave. Each becomes its own envelope, reasoning as
  // "reasoning" and content as "reply", between one leading "thinking" and a closing "finished".
  model_.Push(fakes::ModelReply::Stream({fakes::ReasoningChunk("hmm"), fakes::ContentChunk("Hel"),
                                         fakes::ContentChunk("lo"), fakes::ReasoningChunk("ok"),
                                         fakes::ContentChunk("!", "stop")}));
  Start();
  // The join names the channel without its leading '#', though the configuration and the envelopes
  // use "#general".
  EXPECT_EQ(hub_.received()[0].text, R"({"type":"join","channel":"general"})");
  EXPECT_EQ(hub_.Authorization(0), "Bearer hub-key");
  ASSERT_TRUE(hub_.SendChat("s1", "user-1", "hi there", "alice"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "finished"));

  auto envs = hub_.Envelopes("s1");
  std::vector<std::pair<std::string, std::string>> got;
  std::set<std::string> ids;
  std::vector<int> indexes;
  for (const auto& e : envs) {
    got.emplace_back(Status(e), Content(e));
    ids.insert(e["id"].get<std::string>());
    // 36 characters is the length of a UUID in its text form; the ids set shows each envelope's id
    // is unique.
    EXPECT_EQ(e["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(e["from"], "agent-pid");
    EXPECT_EQ(e["from_username"], "Bot");
    EXPECT_EQ(e["to"], json::array({"user-1"}));
    EXPECT_EQ(e["channel"], "#general");
    EXPECT_EQ(e["payload"]["data"]["role"], "assistant");
    if (Status(e) == "reply") {
      indexes.push_back(e["payload"]["data"]["index"]);
    } else {
      EXPECT_FALSE(e["payload"]["data"].contains("index"));
    }
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"thinking", std::string(kThinkingText)}, {"reasoning", "hmm"}, {"reply", "Hel"}, {"reply", "lo"},
      {"reasoning", "ok"}, {"reply", "!"}, {"finished", ""}};
  EXPECT_EQ(got, want);
  // Only reply pieces are numbered, counting from 0; the other statuses carry no index.
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ids.size(), envs.size());

  auto request = model_.Requests().at(0).json;
  EXPECT_EQ(request["model"], "m1");
  // 8192 is not set by this test, so it comes from the service's defaults.
  EXPECT_EQ(request["max_tokens"], 8192);
  EXPECT_EQ(request["messages"][0]["role"], "system");
  EXPECT_EQ(Text(request["messages"][1]), "hi there");
  EXPECT_EQ(GetSessionUserID("s1"), "user-1");
  // 6 counts the reply text only: "Hel" + "lo" + "!" = 3 + 2 + 1; the reasoning is not counted.
  EXPECT_TRUE(log_->WaitFor("Sent finished status for session s1. Reply length: 6"));
  EXPECT_TRUE(log_->WaitFor("[ClientManager] Metrics - Created: 1, Closed: 0, Current: 1, Max Concurrent: 1"));
  Stop();
  EXPECT_TRUE(log_->Has("Shutdown signal received, closing connection..."));
  EXPECT_TRUE(log_->Has("[ClientManager] Removed client for session s1 (user: user-1)"));
  auto m = service_->clients()->GetManagerMetrics();
  // After shutdown the single client counts as 1 created, 1 closed, 0 current and at most 1 at a
  // time.
  EXPECT_EQ((std::vector<std::int64_t>{m.created, m.closed, m.current, m.max}), (std::vector<std::int64_t>{1, 1, 0, 1}));
}

TEST_F(AgentTest, IgnoresWhatIsNotAUsersChat) {
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("ok", "stop")}));
  Start();
  // Builds a raw envelope, so each case can break one rule that a real chat keeps.
  auto chat = [](const std::string& session, const std::string& from, json data, const std::string& type = "chat") {
    return json{{"id", "x"}, {"channel", "#general"}, {"session_id", session}, {"from", from},
                {"payload", {{"type", type}, {"data", data}}}}
        .dump();
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"own message", chat("own", "agent-pid", {{"content", "hi"}})},
      {"empty content", chat("empty", "u", {{"content", ""}})},
      {"missing content", chat("missing", "u", json::object())},
      {"content not a text", chat("number", "u", {{"content", 5}})},
      {"data not an object", chat("array", "u", json::array({"hi"}))},
      {"other type", chat("switch", "u", {{"session_id", "s9"}}, "session_switch")},
      {"bad JSON", "{nope"},
  };
  // The cases are the agent's own participant id as sender, empty, missing or non-text content,
  // data that is not an object, another payload type, and text that is not JSON; none may be
  // answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hub_.Send(c.text));
  }
  // The loop handles messages in order: once this one is answered, every
  // earlier one has been looked at.
  ASSERT_TRUE(hub_.SendChat("real", "u", "hello"));
  ASSERT_TRUE(hub_.WaitForStatus("real", "finished"));
  std::size_t joins = 1;
  // Besides the one join, the hub received only the envelopes of "real": no case got even a
  // thinking status, and only "real" reached the model.
  EXPECT_EQ(hub_.received().size(), joins + hub_.Envelopes("real").size());
  EXPECT_EQ(model_.RequestCount(), 1u);
  // The bad JSON case is logged as a parse failure.
  EXPECT_TRUE(log_->Has("Failed to parse message: "));
}

TEST_F(AgentTest, ModelFailureSendsErrorThenFinished) {
  model_.Push(fakes::ModelReply::Status(500, "boom"));
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "finished"));
  // A model error still closes the session with finished, after the error envelope.
  EXPECT_EQ(Statuses("s1"), (std::vector<std::string>{"thinking", "error", "finished"}));
  EXPECT_EQ(Content(hub_.Envelopes("s1")[1]), kReplyErrorText);
  EXPECT_TRUE(log_->Has("Failed to get AI response for session s1: "));
}

TEST_F(AgentTest, ClientThatCannotBeMadeGetsTheFirstErrorText) {
  // With an empty key the model client cannot be made; the test expects three logged attempts and
  // a single error envelope with no thinking before it.
  cfg_.OpenAI.APIKey = "";
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "error"));
  EXPECT_EQ(Statuses("s1"), (std::vector<std::string>{"error"}));
  EXPECT_EQ(Content(hub_.Envelopes("s1")[0]), kClientErrorText);
  EXPECT_TRUE(log_->Has("(attempt 3/3): failed to create OpenAI client: api key cannot be empty"));
  EXPECT_TRUE(log_->Has("failed to create client after 3 attempts: "));
}

TEST_F(AgentTest, StopDuringSlowStreamEndsWithFinishedOnly) {
  // One content chunk, then silence: the reply stays open until the stop arrives.
  model_.Push(fakes::ModelReply::EventStream().Event(fakes::ContentChunk("first")).Hang());
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "reply"));
  ASSERT_TRUE(hub_.SendStop("s1"));
  // The stop ends the reply with finished only, and no error envelope.
  ASSERT_TRUE(hub_.WaitForStatus("s1", "finished"));
  EXPECT_EQ(Statuses("s1"), (std::vector<std::string>{"thinking", "reply", "finished"}));
  EXPECT_TRUE(log_->Has("Stop stream requested for session: s1"));
  EXPECT_TRUE(log_->WaitFor("Emit cancelled by user for session s1: "));

  // A stop for an idle session leaves its flag set: the next failure is
  // taken for the user's cancellation and sends no error.
  ASSERT_TRUE(hub_.SendStop("s2"));
  EXPECT_TRUE(log_->WaitFor("Stop stream received for session s2, but session is not currently being processed"));
  // Without the left-over flag this 500 would give thinking, error, finished, as in
  // ModelFailureSendsErrorThenFinished.
  model_.Push(fakes::ModelReply::Status(500, "boom"));
  ASSERT_TRUE(hub_.SendChat("s2", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("s2", "finished"));
  EXPECT_EQ(Statuses("s2"), (std::vector<std::string>{"thinking", "finished"}));
}

TEST_F(AgentTest, SecondMessageOfBusySessionWaitsForTheFirstReply) {
  // The 300ms stall between "a" and "b" leaves time to send the second message while the first
  // reply streams.
  model_.Push(fakes::ModelReply::EventStream()
                  .Event(fakes::ContentChunk("a"))
                  .Stall(300ms)
                  .Event(fakes::ContentChunk("b", "stop"))
                  .Done());
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("c"), fakes::ContentChunk("d", "stop")}));
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "one"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "reply"));
  ASSERT_TRUE(hub_.SendChat("s1", "u", "two"));
  ASSERT_TRUE(hub_.WaitForEnvelopes("s1", 8));
  std::vector<std::string> got;
  for (const auto& e : hub_.Envelopes("s1")) got.push_back(Piece(e));
  // The second message's thinking goes out at once, between a0 and b1, but its pieces wait until
  // the first reply has finished; each reply numbers its pieces from 0.
  EXPECT_EQ(got, (std::vector<std::string>{"thinking", "replya0", "thinking", "replyb1", "finished", "replyc0",
                                           "replyd1", "finished"}));
}

TEST_F(AgentTest, SeedsAnEmptyLocalHistoryFromTheHub) {
  json one = json::array({{{"role", "user"}, {"content", "old question"}}});
  json two = json::array({{{"role", "user"}, {"content", "old question"}},
                          {{"role", "assistant"}, {"content", "old answer"}}});
  // s-one's hub history is a lone user message, s-two's is a question with its answer, and s-404
  // has no history set on the fake hub.
  hub_.SetHistory("#general", "s-one", 200, fakes::HistoryBody("#general", "s-one", one));
  hub_.SetHistory("#general", "s-two", 200, fakes::HistoryBody("#general", "s-two", two));
  cfg_.HistoryDir = (dir_.path() / "history").string();
  // A local history file for user u and session s-local, with one JSON message per line and
  // content as an array of parts.
  dir_.Write("history/u/s-local.jsonl",
             R"({"role":"user","content":[{"type":"text","text":"kept"}]})" "\n"
             R"({"role":"assistant","content":[{"type":"text","text":"yes"}]})" "\n");
  // Expected results: s-404 and s-one go to the model with only the system prompt and the new
  // text; s-two sends the hub's two messages with no system prompt; s-local reads its file without
  // asking the hub, also with no system prompt.
  struct Case {
    std::string session;
    bool asks_hub;
    std::vector<std::string> sent;  // texts of the messages sent to the model, system first
  } cases[] = {
      {"s-404", true, {"you are helpful", "hi"}},
      {"s-one", true, {"you are helpful", "hi"}},
      {"s-two", true, {"old question", "old answer", "hi"}},
      {"s-local", false, {"kept", "yes", "hi"}},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // These counts are taken before each chat, so a case checks only its own history request and
    // model request.
    std::size_t asked = hub_.history_requests().size();
    model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("ok", "stop")}));
    std::size_t before = model_.RequestCount();
    ASSERT_TRUE(hub_.SendChat(c.session, "u", "hi"));
    ASSERT_TRUE(hub_.WaitForStatus(c.session, "finished"));
    EXPECT_EQ(hub_.history_requests().size() - asked, c.asks_hub ? 1u : 0u);
    auto messages = model_.Requests().at(before).json["messages"];
    std::vector<std::string> sent;
    for (const auto& m : messages) sent.push_back(Text(m));
    EXPECT_EQ(sent, c.sent);
  }
  auto req = hub_.history_requests().at(0);
  // The channel's '#' is percent-encoded in the path, and the key travels in the query string; the
  // key must never appear in the log.
  EXPECT_EQ(req.path, "/api/history/%23general/s-404");
  EXPECT_EQ(req.query, "api_key=hub-key");
  EXPECT_FALSE(log_->Has("hub-key"));
  EXPECT_TRUE(log_->Has("[ClientManager] Session s-404 not found in Tidewell, returning empty history"));
  EXPECT_TRUE(log_->Has("[ClientManager] Tidewell returned empty history for session s-one, this is a new conversation"));
  EXPECT_TRUE(log_->Has("[ClientManager] Successfully loaded 2 history messages from Tidewell for session s-two"));
  EXPECT_TRUE(log_->Has("[ClientManager] Found 2 local history messages for session s-local"));
}

TEST_F(AgentTest, ReconnectsAfterTheHubDrops) {
  // Two ways to lose the hub: a normal close with code 1000, and a message one byte longer than
  // the transport's read limit, logged as 1048577 bytes.
  struct Case {
    const char* name;
    std::function<void(fakes::FakeHub&)> drop;
    const char* logged;
  } cases[] = {
      {"normal close", [](fakes::FakeHub& h) { h.CloseLatest(1000, "bye"); }, "Connection closed normally"},
      {"message over the transport limit", [](fakes::FakeHub& h) { h.Send(std::string(kTransportReadLimit + 1, 'x')); },
       "Read error: read limited at 1048577 bytes"},
  };
  Start();
  int joins = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.drop(hub_);
    // Every drop must lead to one more join, which means a new connection.
    ASSERT_TRUE(WaitJoins(++joins));
    EXPECT_TRUE(log_->Has(c.logged));
  }
  // The first two reconnections waited 10ms and then 20ms, so the delay doubles.
  EXPECT_TRUE(log_->Has("Retrying in 10ms..."));
  EXPECT_TRUE(log_->Has("Retrying in 20ms..."));
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("ok", "stop")}));
  // The last connection still serves chats.
  ASSERT_TRUE(hub_.SendChat("s1", "u", "still there?"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "finished"));
}

TEST_F(AgentTest, ReplyWhoseConnectionDropsRunsOnWithoutResending) {
  model_.Push(fakes::ModelReply::EventStream()
                  .Event(fakes::ContentChunk("a"))
                  .Stall(300ms)
                  .Event(fakes::ContentChunk("b", "stop"))
                  .Done());
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "reply"));
  // The hub connection closes while the reply is stalled between its two chunks.
  hub_.CloseLatest(1001, "restart");
  ASSERT_TRUE(WaitJoins(2));
  // The reply runs on, and its later sends fail on the old connection, each logged as a warning;
  // nothing is resent on the new connection.
  ASSERT_TRUE(log_->WaitFor("[WARNING] Failed to send finished status: "));
  EXPECT_TRUE(log_->Has("[WARNING] Failed to send streaming reply: "));
  // Nothing of the old reply reaches the new connection.
  for (const auto& r : hub_.received()) {
    // The connection numbered 1 may carry only join messages.
    if (r.connection == 1) {
      EXPECT_EQ(r.json.value("type", ""), "join") << r.text;
    }
  }
}

TEST_F(AgentTest, RetryDelaysDoubleUpToTheCapAndShutdownCutsTheWait) {
  // Port 1 on loopback: every connection attempt fails, so the retry loop never reaches a join.
  cfg_.Tidewell.WsURL = "ws://127.0.0.1:1/ws";
  options_.max_retry_delay = 40ms;
  // No join can happen, so Start must not wait for one.
  Start(false);
  ASSERT_TRUE(log_->WaitForCount("Retrying in ", 5));
  std::string t = log_->text();
  std::vector<std::string> delays;
  for (std::size_t p = t.find("Retrying in "); p != std::string::npos; p = t.find("Retrying in ", p + 1)) {
    // Adding 12 skips "Retrying in "; the delay text runs up to the next "...", for example
    // "40ms".
    delays.push_back(t.substr(p + 12, t.find("...", p) - p - 12));
  }
  // More attempts may have been logged by now, so only the first five are compared.
  delays.resize(5);
  // Doubling from 10ms reaches the 40ms cap on the third attempt, and the delay stays there.
  EXPECT_EQ(delays, (std::vector<std::string>{"10ms", "20ms", "40ms", "40ms", "40ms"}));
  EXPECT_TRUE(log_->Has("Connection failed: failed to connect: failed to connect to Tidewell: "));
  // A long wait is cut short by the shutdown.
  Stop();
  EXPECT_TRUE(log_->Has("Shutting down Agent..."));
  EXPECT_TRUE(log_->Has("[ClientManager] All clients cleared"));
}

TEST_F(AgentTest, ConnectedEventWithoutParticipantIDKeepsTheOldOne) {
  Start();
  EXPECT_EQ(service_->participantID(), "agent-pid");
  // A connected event whose data has no participant id leaves the id from the first connection in
  // place.
  hub_.SetConnectedEvent(R"({"type":"connected","data":{}})");
  hub_.CloseLatest(1000, "");
  ASSERT_TRUE(WaitJoins(2));
  EXPECT_EQ(service_->participantID(), "agent-pid");
  // A connected event that is not an object makes the connection attempt fail with a parse error.
  hub_.SetConnectedEvent("[1]");
  hub_.CloseLatest(1000, "");
  ASSERT_TRUE(log_->WaitFor("Connection failed: failed to parse connected event: "));
}

// While session A's first answer streams and A's second message waits, the
// loop goes on reading: B is answered at once, A's stop ends A's running
// answer (not the waiting one), and A's second message is answered after it
// with its own pieces only.
TEST_F(AgentTest, BusySessionHoldsUpNobody) {
  // Three replies, in the order the model is asked: A's first hangs after "a", then B's answer,
  // then A's second.
  model_.Push(fakes::ModelReply::EventStream().Event(fakes::ContentChunk("a")).Hang());
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("b", "stop")}));
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("c"), fakes::ContentChunk("d", "stop")}));
  Start();
  ASSERT_TRUE(hub_.SendChat("A", "ua", "first"));
  ASSERT_TRUE(hub_.WaitForStatus("A", "reply"));
  ASSERT_TRUE(hub_.SendChat("A", "ua", "second"));
  ASSERT_TRUE(hub_.WaitForEnvelopes("A", 3));  // the second message's "thinking", at once
  ASSERT_TRUE(hub_.SendChat("B", "ub", "other"));
  ASSERT_TRUE(hub_.WaitForStatus("B", "finished"));
  EXPECT_EQ(Statuses("B"), (std::vector<std::string>{"thinking", "reply", "finished"}));
  // A shows its running reply and the second message's thinking, but no finished yet.
  EXPECT_EQ(Statuses("A"), (std::vector<std::string>{"thinking", "reply", "thinking"}));

  auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub_.SendStop("A", "ua"));
  // The stop ends A's hanging answer within a second, although the model never finishes it.
  ASSERT_TRUE(hub_.WaitForStatus("A", "finished", 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  // After the stop A gets finished for its first answer, then the second answer's c0, d1 and
  // finished: seven envelopes in all.
  ASSERT_TRUE(hub_.WaitForEnvelopes("A", 7));
  std::vector<std::string> got;
  for (const auto& e : hub_.Envelopes("A")) got.push_back(Piece(e));
  EXPECT_EQ(got, (std::vector<std::string>{"thinking", "replya0", "thinking", "finished", "replyc0", "replyd1",
                                           "finished"}));
  EXPECT_TRUE(log_->Has("Emit cancelled by user for session A: "));
  // The second message went to the model after the first, in the same conversation.
  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // B's message reached the model before A's second, which waited for A's first answer to end.
  EXPECT_EQ(Text(requests[1].json["messages"].back()), "other");
  EXPECT_EQ(Text(requests[2].json["messages"].back()), "second");
}

TEST_F(AgentTest, HangingHistoryRequestDelaysNoOtherSession) {
  // The fake hub's history request for session "slow" is made to hang.
  hub_.HangHistory("#general", "slow");
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("ok", "stop")}));
  Start();
  ASSERT_TRUE(hub_.SendChat("slow", "u1", "hi"));
  ASSERT_TRUE(log_->WaitFor("Fetching history from Tidewell: "));
  // This chat is sent once the slow fetch is under way, so the two overlap.
  ASSERT_TRUE(hub_.SendChat("fast", "u2", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("fast", "finished"));
  // slow has had no envelope at all, not even thinking, while its fetch hangs.
  EXPECT_TRUE(hub_.Envelopes("slow").empty());
  // Shutting down does not wait for the hanging request either.
}

TEST_F(AgentTest, ChatOverTheEnvelopeLimitGetsTooLongAndTheConnectionStays) {
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("ok", "stop")}));
  Start();
  // 40000 characters exceed the envelope limit: the chat gets a single error with kTooLongText and
  // never reaches the model.
  ASSERT_TRUE(hub_.SendChat("big", "u", std::string(40000, 'x')));
  ASSERT_TRUE(hub_.WaitForStatus("big", "error"));
  EXPECT_EQ(Statuses("big"), (std::vector<std::string>{"error"}));
  EXPECT_EQ(Content(hub_.Envelopes("big")[0]), kTooLongText);
  EXPECT_TRUE(log_->Has("Message from alice in session big too long: "));
  ASSERT_TRUE(hub_.SendChat("big", "u", "short"));
  ASSERT_TRUE(hub_.WaitForStatus("big", "finished"));
  // The agent is still on its first connection, and the model got only the short message.
  EXPECT_EQ(hub_.connections(), 1);
  EXPECT_EQ(model_.RequestCount(), 1u);
}

// A hub that stops reading: the reply's writes stall, the first one to pass
// the bound fails the connection, and the agent connects again.
TEST_F(AgentTest, StalledSendFailsTheConnectionAfterItsBound) {
#if defined(__SANITIZE_THREAD__)
  // Filling the socket buffers takes megabytes of envelopes: far too slow
  // under ThreadSanitizer, and the bound's code path is single-threaded.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  // Writes that make no progress for 300ms fail the connection.
  options_.send_timeout = 300ms;
  // A small receive buffer on the hub side lets the socket fill quickly.
  hub_.SetReceiveBuffer(4096);
  // The reply is held back behind a Hang, then sends 16 chunks of 512 KiB, 8 MiB in all, far more
  // than the buffers can take.
  auto reply = fakes::ModelReply::EventStream().Hang();
  for (int i = 0; i < 16; ++i) reply.Event(fakes::ContentChunk(std::string(512 * 1024, 'x')));
  reply.Event(fakes::ContentChunk("", "stop")).Done();
  model_.Push(std::move(reply));
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "write a lot"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "thinking"));
  // The hub stops reading before the model is released, so the bulk of the reply meets full
  // buffers.
  hub_.StopReading();
  model_.Release();
  // 60s only bounds the test; the send bound itself is 300ms.
  ASSERT_TRUE(log_->WaitFor("websocket write: no progress for 300ms, hub not reading", 60s));
  // After the failed write the agent connects again.
  ASSERT_TRUE(WaitJoins(2));
}

TEST_F(AgentTest, HubThatStopsAnsweringPingsIsNoticed) {
  // Pings go out every 100ms; a hub that stops reading sends no pong, so the read fails and the
  // agent reconnects.
  options_.ping_interval = 100ms;
  Start();
  hub_.StopReading();
  ASSERT_TRUE(WaitJoins(2));
  EXPECT_TRUE(log_->Has("Read error: websocket read: no pong or message within 100ms of a ping"));
}

TEST_F(AgentTest, RetryDelayStartsOverAfterALongConnection) {
  // A connection that lasts longer than 300ms resets the retry delay.
  options_.retry_reset_after = 300ms;
  Start();
  hub_.CloseLatest(1000, "");
  ASSERT_TRUE(WaitJoins(2));
  hub_.CloseLatest(1000, "");
  ASSERT_TRUE(WaitJoins(3));
  std::this_thread::sleep_for(350ms);  // the third connection lasts longer than the reset time
  hub_.CloseLatest(1000, "");
  ASSERT_TRUE(WaitJoins(4));
  std::string t = log_->text();
  std::vector<std::string> delays;
  for (std::size_t p = t.find("Retrying in "); p != std::string::npos; p = t.find("Retrying in ", p + 1)) {
    delays.push_back(t.substr(p + 12, t.find("...", p) - p - 12));
  }
  // The delays are 10ms and 20ms for the two quick drops, then back to 10ms after the 350ms
  // connection.
  EXPECT_EQ(delays, (std::vector<std::string>{"10ms", "20ms", "10ms"}));
}

// With the folder store an idle client is closed and made again from its
// history file; with the in-memory store it is kept. Old stop flags and
// session users are forgotten either way.
TEST_F(AgentTest, IdleSessionClientsAreClosedWhenTheirHistoryIsOnDisk) {
  // Setting HistoryDir selects the folder store, whose idle clients may be closed.
  cfg_.HistoryDir = (dir_.path() / "history").string();
  // A client unused for 150ms is closed, and idleness is checked every 20ms.
  options_.session_idle = 150ms;
  options_.idle_check_period = 20ms;
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("first answer", "stop")}));
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("second answer", "stop")}));
  Start();
  ASSERT_TRUE(hub_.SendChat("s1", "u", "first question"));
  ASSERT_TRUE(hub_.WaitForStatus("s1", "finished"));
  ASSERT_TRUE(log_->WaitFor("[ClientManager] Closing idle client for session s1 (user: u, unused for "));
  auto m = service_->clients()->GetManagerMetrics();
  // 1 created, 1 closed and 0 current: the idle client is gone.
  EXPECT_EQ((std::vector<std::int64_t>{m.created, m.closed, m.current}), (std::vector<std::int64_t>{1, 1, 0}));

  ASSERT_TRUE(hub_.SendChat("s1", "u", "second question"));
  // Six envelopes are expected: thinking, reply and finished for each question.
  ASSERT_TRUE(hub_.WaitForEnvelopes("s1", 6));
  auto requests = model_.Requests();
  std::vector<std::string> sent;
  for (const auto& msg : requests.at(1).json["messages"]) sent.push_back(Text(msg));
  // The new client rebuilt the conversation from its history file, system prompt included.
  EXPECT_EQ(sent, (std::vector<std::string>{"you are helpful", "first question", "first answer", "second question"}));
  EXPECT_EQ(hub_.history_requests().size(), 1u);  // the second client read its file
}

TEST_F(AgentTest, InMemoryClientsStayButStopFlagsAndUsersAreForgotten) {
  // Without HistoryDir the in-memory store is used, and its clients survive idleness.
  options_.session_idle = 100ms;
  options_.idle_check_period = 20ms;
  model_.Push(fakes::ModelReply::Stream({fakes::ContentChunk("ok", "stop")}));
  Start();
  ASSERT_TRUE(hub_.SendChat("mem", "u-mem", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("mem", "finished"));
  // A stop for an idle session leaves a flag for the idle sweep to forget.
  ASSERT_TRUE(hub_.SendStop("nobody"));
  ASSERT_TRUE(log_->WaitFor("Forgot 1 stop flags and "));
  // The session's user id is forgotten too, while its client stays: current is 1 and no client was
  // closed.
  EXPECT_EQ(GetSessionUserID("mem"), "");
  auto m = service_->clients()->GetManagerMetrics();
  EXPECT_EQ(m.current, 1);
  EXPECT_FALSE(log_->Has("Closing idle client"));
}

// Past their limit the oldest stop flags go: a stop whose flag was dropped no
// longer hides the next failure of its session.
TEST_F(AgentTest, StopFlagsAreBounded) {
  // With room for only two flags, the third stop drops t1's flag as the oldest.
  options_.max_stop_flags = 2;
  model_.Push(fakes::ModelReply::Status(500, "boom"));
  model_.Push(fakes::ModelReply::Status(500, "boom"));
  Start();
  for (const char* s : {"t1", "t2", "t3"}) ASSERT_TRUE(hub_.SendStop(s));
  ASSERT_TRUE(log_->WaitForCount("but session is not currently being processed", 3));
  ASSERT_TRUE(hub_.SendChat("t1", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("t1", "finished"));
  ASSERT_TRUE(hub_.SendChat("t3", "u", "hi"));
  ASSERT_TRUE(hub_.WaitForStatus("t3", "finished"));
  // t1's flag is gone, so its 500 is reported as an error; t3 still has its flag, so its failure
  // is taken for a cancellation.
  EXPECT_EQ(Statuses("t1"), (std::vector<std::string>{"thinking", "error", "finished"}));
  EXPECT_EQ(Statuses("t3"), (std::vector<std::string>{"thinking", "finished"}));
}

}  // namespace
}  // namespace hub
