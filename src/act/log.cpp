/*
 * Holds the process-wide log writer and report level in a Settings built on first use, supplies
 * sinks for the standard streams, and captures filtered call stacks. LogText takes a copy of the
 * writer under the mutex and writes outside it, so a writer swapped meanwhile finishes the entry
 * on the old sink, kept alive by that copy.
 */
#include "act/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/stacktrace.hpp>

namespace act {
namespace {

class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // Stops at the first failed or zero-length write; the rest of the entry is dropped.
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

struct Settings {
  std::mutex mu;
  std::shared_ptr<LogSink> writer = StderrSink();  // guarded by mu
  // Atomic so that ReportLevel reads it without taking mu.
  std::atomic<std::uint8_t> report_level{1};
};

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  // Each call returns the same pointer, which is what SetLogWriter compares against to recognise a
  // standard stream.
  static const std::shared_ptr<LogSink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

std::shared_ptr<LogSink> StdoutSink() {
  static const std::shared_ptr<LogSink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

void SetLogWriter(std::shared_ptr<LogSink> writer) {
  Settings& s = settings();
  std::uint8_t level = 2;
  if (!writer) {
    level = 0;
  } else if (writer == StderrSink() || writer == StdoutSink()) {
    level = 1;
  }
  std::lock_guard lock(s.mu);
  s.writer = std::move(writer);
  s.report_level = level;
}

std::shared_ptr<LogSink> LogWriter() {
  Settings& s = settings();
  std::lock_guard lock(s.mu);
  return s.writer;
}

std::uint8_t ReportLevel() { return settings().report_level.load(); }

void LogText(std::string_view text) {
  std::shared_ptr<LogSink> writer = LogWriter();
  if (!writer) return;
  // A text already ending in a line break is written as it is; otherwise a copy with '\n' appended
  // keeps the entry to one Write.
  if (!text.empty() && text.back() == '\n') {
    writer->Write(text);
    return;
  }
  std::string line(text);
  line += '\n';
  writer->Write(line);
}

std::vector<std::string> Trace(int skip) {
  // Skip Trace itself and its caller.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 2, static_cast<std::size_t>(-1));
  std::vector<std::string> frames;
  for (const auto& frame : st) {
    std::string name = frame.name();
    // Demangled template functions carry their return type first
    // ("void act::Log<...>(...)"): judge the qualified name itself.
    std::string_view qualified(name);
    // Cuts the demangled name to its qualified part: depth tracks template brackets, a blank at
    // depth 0 drops everything before it and restarts the scan, and the first '(' at depth 0 ends
    // it, so "void act::Log<int>(...)" yields "act::Log<int>".
    int depth = 0;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
      const char c = qualified[i];
      if (c == '<') ++depth;
      if (c == '>') --depth;
      if (depth == 0 && c == '(') {
        qualified = qualified.substr(0, i);
        break;
      }
      if (depth == 0 && c == ' ') {
        qualified.remove_prefix(i + 1);
        i = static_cast<std::size_t>(-1);
      }
    }
    // Frames with no name or under act, std, boost or "__" are dropped; the frames kept are
    // printed with their full name.
    if (name.empty() || qualified.starts_with("act::") || qualified.starts_with("std::") ||
        qualified.starts_with("__") || qualified.starts_with("boost::")) {
      continue;
    }
    frames.push_back(fmt::format("({}:{}) {}", frame.source_file(), frame.source_line(), name));
  }
  return frames;
}

}  // namespace act
