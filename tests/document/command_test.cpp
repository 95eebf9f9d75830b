/*
 * Tests for document::RunCommand, which runs a program directly with the given arguments,
 * environment entries and working directory, and returns the captured output together with an
 * optional error. The first test walks a table of commands through RunCommand and checks the
 * merged stdout and stderr text and the error text for non-zero exit, death by signal and both
 * kinds of start failure. The second test swaps a capturing sink into act's log writer, runs a
 * command that outlives its time bound, and checks that the whole process group is killed and that
 * one log line records it.
 */
#include "document/command.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "act/log.h"
#include "fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Appends every byte written to the log, so a test can compare the exact log text after installing
// it with act::SetLogWriter.
class CaptureSink : public act::LogSink {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// The shell appears here only as a convenient test program; the product
// never runs one.
struct Case {
  const char* name;
  // Passed unchanged to RunCommand; fields not set in a case keep their defaults, and the cases
  // show capture defaulting to on.
  document::Command command;
  std::string want_output;
  std::string want_error;  // empty: success
};

TEST(RunCommand, OutputStatusAndStartFailures) {
  fakes::TempDir dir;
  // pwd reports the resolved directory, so the expected output is the canonical path; a symlinked
  // component in the temporary path would otherwise make the comparison fail.
  std::string canonical = std::filesystem::canonical(dir.path()).string();
  const Case cases[] = {
      {"standard output and error are captured together",
       {.program = "sh", .args = {"-c", "echo out; echo err >&2"}}, "out\nerr\n", ""},
      {"arguments reach the program unchanged, no shell in between",
       {.program = "printf", .args = {"%s|", "a b", "$HOME", ";rm -rf x"}}, "a b|$HOME|;rm -rf x|", ""},
      {"exit status", {.program = "sh", .args = {"-c", "echo partial; exit 3"}}, "partial\n", "exit status 3"},
      {"death by signal", {.program = "sh", .args = {"-c", "kill -TERM $$"}}, "", "signal: terminated"},
      {"missing program on the search path", {.program = "no-such-program-vela"}, "",
       "exec: \"no-such-program-vela\": executable file not found in $PATH"},
      {"missing program by path", {.program = "/no/such/program"}, "",
       "fork/exec /no/such/program: no such file or directory"},
      {"output discarded", {.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .capture = false}, "", ""},
      {"environment entries are added or replace the service's own",
       {.program = "sh", .args = {"-c", "printf '%s|%s' \"$VELA_TEST_ENV\" \"$HOME\""},
        .env = {"VELA_TEST_ENV=set", "HOME=/nowhere"}},
       "set|/nowhere", ""},
      {"working directory", {.program = "pwd", .dir = dir.path()}, canonical + "\n", ""},
      {"a background leftover does not hold the run open",
       {.program = "sh", .args = {"-c", "sleep 30 & echo done"}}, "done\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run is timed because the background-sleep case only passes if RunCommand returns
    // without waiting for the 30-second leftover that still holds the output pipe.
    auto start = std::chrono::steady_clock::now();
    document::CommandResult result = document::RunCommand(c.command);
    // Ten seconds is far below the 30-second sleeps, so a run that waited for them fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(result.output, c.want_output);
    // An absent error is compared as the empty string, matching the empty want_error of the
    // success cases.
    EXPECT_EQ(result.error ? result.error->text() : "", c.want_error);
  }
}

TEST(RunCommand, TimeBoundKillsTheWholeGroupAndIsLogged) {
  auto sink = std::make_shared<CaptureSink>();
  // Installed before the run so the timeout message lands in the sink rather than on stderr.
  act::SetLogWriter(sink);
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open: only killing the group ends the run.
  document::CommandResult result = document::RunCommand(
      {.program = "sh", .args = {"-c", "echo started; sleep 30 & sleep 30"}, .timeout = 200ms});
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The normal writer is restored before any assertion, because a failing ASSERT_TRUE returns from
  // the test and would otherwise leave the capture sink installed for later tests.
  act::SetLogWriter(act::StderrSink());

  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), "timed out after 200ms");
  // The error carries a kind as well as text, so callers can test for a timeout without parsing
  // the message.
  EXPECT_TRUE(result.error->Is(act::kTimeout));
  // Output written before the kill is kept in the result.
  EXPECT_EQ(result.output, "started\n");
  // At least the 200ms bound and well under the 30-second sleeps, which shows that both sleeping
  // processes were killed rather than waited for.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(sink->text, "Command sh timed out after 200ms, killed\n");
}

}  // namespace
