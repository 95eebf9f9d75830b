/*
 * Tests act's errors, assertions, exception capture, logging, Go-style formatting and sync
 * helpers. ActTest routes the log writer to a fresh CaptureSink before each test and restores the
 * standard error sink afterwards, so a test can compare what was logged and how many Write calls
 * it took.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "act/assert.h"
#include "act/error.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "act/sync.h"

namespace {

using namespace std::chrono_literals;

// writes counts calls, so a report spanning several lines can be shown to arrive in one Write.
class CaptureSink : public act::LogSink {
 public:
  void Write(std::string_view bytes) override {
    text += bytes;
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// Installs a capturing log writer for one test and restores standard error.
class ActTest : public ::testing::Test {
 protected:
  void SetUp() override { act::SetLogWriter(sink_); }
  void TearDown() override { act::SetLogWriter(act::StderrSink()); }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST(Error, WrapKeepsCauseAndText) {
  act::Error inner = act::Error("no data", "idle").WithCode("idle");
  // Passing an Error to Errorf formats its text and keeps it as the cause, so Is finds the inner
  // code "idle" through the wrapper.
  act::Error outer = act::Errorf("git clone 失败: {}, output: {}", inner, "x");
  EXPECT_EQ(outer.text(), "git clone 失败: no data, output: x");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "no data");
  EXPECT_TRUE(outer.Is("idle"));
  EXPECT_FALSE(outer.Is("other"));
}

TEST_F(ActTest, AssertForms) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* raised;  // nullptr: nothing raised
  };
  const act::Error err("boom");
  // For false an empty message is raised as is; for an error an empty message keeps the error's
  // own text "boom", and a non-empty one replaces it.
  const Case cases[] = {
      {"true", [] { act::Assert(true); }, nullptr},
      {"absent error", [] { act::Assert(std::optional<act::Error>{}); }, nullptr},
      {"null error pointer", [] { act::Assert(static_cast<const act::Error*>(nullptr)); }, nullptr},
      {"false", [] { act::Assert(false); }, "assertion failed"},
      {"false with format", [] { act::Assert(false, "bad {}", 7); }, "bad 7"},
      {"false with empty text", [] { act::Assert(false, ""); }, ""},
      {"error with empty message", [&] { act::Assert(std::optional(err), ""); }, "boom"},
      {"error with message", [&] { act::Assert(std::optional(err), "replaced"); }, "replaced"},
      {"ensure missing", [] { act::Ensure(std::optional<int>{}); }, "ensure not ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = act::Catch(c.body);
    if (c.raised == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.raised);
    }
  }
}

TEST_F(ActTest, EnsureReturnsValueAndCatchReportsWithTrace) {
  auto ok = act::Catch([] { return act::Ensure(act::Result<int>(42)); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_TRUE(sink_->text.empty());

  auto bad = act::Catch([]() -> int { return act::Ensure(act::Result<int>(act::Fail(act::Error("100% broken")))); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "100% broken");
  // A custom writer means report level 2: the text unchanged, then "- " frames.
  EXPECT_THAT(sink_->text, ::testing::StartsWith("100% broken\n- ("));
  // The text and its frames arrive in a single Write.
  EXPECT_EQ(sink_->writes, 1);
}

TEST_F(ActTest, CatchConvertsForeignExceptionsAndRunsHandlerAlways) {
  // parse("{") throws a library exception, which Catch turns into an Error carrying its message.
  auto json_err = act::Catch([] { return nlohmann::json::parse("{"); });
  ASSERT_FALSE(json_err);
  EXPECT_THAT(json_err.error().text(), ::testing::HasSubstr("parse error"));

  int calls = 0;
  // The handler runs once even when the body succeeds, receives no error, and its empty return
  // keeps the result successful.
  auto status = act::CatchWith([] {}, [&](std::optional<act::Error> e) {
    ++calls;
    EXPECT_FALSE(e);
    return std::optional<act::Error>{};
  });
  EXPECT_TRUE(status);
  EXPECT_EQ(calls, 1);
}

TEST_F(ActTest, LogLineBreaksAndAbsentWriter) {
  // Log adds a line feed only when the text lacks one: "" gives "\n" and "a {}\n" gives "a 1\n",
  // not two line feeds.
  act::Log("");
  act::Log("a {}\n", 1);
  act::Log("b");
  EXPECT_EQ(sink_->text, "\na 1\nb\n");
  EXPECT_EQ(sink_->writes, 3);

  // Without a writer the report level is 0 and both the log line and Catch's report are dropped;
  // the standard error sink sets level 1.
  act::SetLogWriter(nullptr);
  EXPECT_EQ(act::ReportLevel(), 0);
  act::Log("lost");
  (void)act::Catch([] { act::Raise(act::Error("quiet")); });
  EXPECT_EQ(sink_->text, "\na 1\nb\n");
  act::SetLogWriter(act::StderrSink());
  EXPECT_EQ(act::ReportLevel(), 1);
}

TEST(GoFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Zero units below the largest are kept ("1m0s"), fractions are decimals ("1.5s"), sub-second
  // values use ms, µs or ns, and negatives get a minus.
  const Case cases[] = {
      {0s, "0s"},          {5s, "5s"},          {60s, "1m0s"},        {90s, "1m30s"},
      {3600s, "1h0m0s"},   {1500ms, "1.5s"},    {250ms, "250ms"},     {1200ns, "1.2\u00b5s"},
      {15ns, "15ns"},      {-2s, "-2s"},        {3723s, "1h2m3s"},
  };
  for (const Case& c : cases) EXPECT_EQ(act::FormatDuration(c.d), c.want);
}

TEST(GoFormat, QuoteAndList) {
  // Quote escapes quote, line feed and tab, keeps valid multi-byte text, and writes unprintable or
  // invalid bytes as \x escapes.
  EXPECT_EQ(act::Quote("a\"b\n\t中"), "\"a\\\"b\\n\\t中\"");
  EXPECT_EQ(act::Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(act::FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(act::FormatList(std::vector<int>{}), "[]");
}

TEST(GoFormat, JSONEscaping) {
  nlohmann::json v = {{"b", "<a & b>\u2028"}, {"a", std::string("\xff")}};
  EXPECT_EQ(act::DumpJSON(v), R"({"a":"�","b":"\u003ca \u0026 b\u003e\u2028"})");
}

TEST(GoFormat, TimesRoundTrip) {
  act::SystemTime t;
  // The space-separated form without a zone is read as UTC, while the T form requires a zone; an
  // offset is folded in, so 12:20:30.5+02:00 prints as 10:20:30.5Z.
  ASSERT_TRUE(act::ParseTime("2024-03-05 10:20:30", t));
  EXPECT_EQ(act::FormatSQLTime(t), "2024-03-05 10:20:30");
  EXPECT_EQ(act::FormatRFC3339(t), "2024-03-05T10:20:30Z");
  ASSERT_TRUE(act::ParseTime("2024-03-05T12:20:30.5+02:00", t));
  EXPECT_EQ(act::FormatRFC3339(t), "2024-03-05T10:20:30.5Z");
  EXPECT_FALSE(act::ParseTime("2024-03-05T10:20:30", t));
  EXPECT_FALSE(act::ParseTime("yesterday", t));
}

TEST(Sync, ChannelAndTicker) {
  // With capacity 1 the second TrySend fails; Send on another thread completes once Receive takes
  // its value, and after Close Receive yields nullopt.
  act::Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.Receive(), 1);
  std::jthread producer([&] { ch.Send(3); });
  EXPECT_EQ(ch.Receive(), 3);
  ch.Close();
  EXPECT_EQ(ch.Receive(), std::nullopt);

  std::stop_source stop;
  // Both waits return false once the stop is requested, well before the hour passes.
  act::Ticker ticker(1h);
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
  EXPECT_FALSE(act::SleepFor(stop.get_token(), 1h));
}

}  // namespace
