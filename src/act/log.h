// Log — the one logging call of vela — and the process-wide log writer.
//
// Until start-up switches it, the log writer is standard error. Each Log call
// makes exactly one Write on the writer; serialising concurrent writes is the
// writer's business (the rotating logger locks; standard error takes a write
// whole).
//
// Thread-safety: SetLogWriter is meant for start-up (and tests); Log may run
// on any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace act {

// A byte stream that Log writes to.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// The process's standard error and standard output as sinks.
std::shared_ptr<LogSink> StderrSink();
std::shared_ptr<LogSink> StdoutSink();

// Replaces the log writer (nullptr: nothing is logged) and sets the report
// level: 0 for none, 1 for a standard stream, 2 for any other writer.
void SetLogWriter(std::shared_ptr<LogSink> writer);
std::shared_ptr<LogSink> LogWriter();
std::uint8_t ReportLevel();

// Writes `text` as one entry: a line break is appended when the text is empty
// or does not end in one.
void LogText(std::string_view text);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  if (!LogWriter()) return;
  LogText(fmt::format(format, std::forward<Args>(args)...));
}

// The current call stack, from the caller's caller outward, one
// "(file:line) function" text per frame; frames of this library and of the
// C++ runtime are left out.
std::vector<std::string> Trace(int skip = 0);

}  // namespace act
