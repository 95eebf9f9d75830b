#include "yal/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "yal/sys.h"

namespace yal {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Handler> handler;                // guarded by mu
  std::vector<std::shared_ptr<Handler>> retired;   // guarded by mu
  std::function<act::SystemTime()> clock;          // guarded by mu
  std::atomic<bool> has_clock{false};
  std::atomic<bool> debug{false};
  std::atomic<std::uint8_t> trace{0};
};

State& state() {
  static State s;
  return s;
}

// The function's qualified name without a leading return type (the
// demangler writes one for template instances: "void act::Log<int>(...)").
std::string_view qualifiedName(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '{' || c == '[') {
      ++depth;
    } else if (c == '>' || c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      if (name.substr(0, i).ends_with("operator")) continue;
      break;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return name.substr(start);
}

// Frames of the logging code itself (yal, act's Log) and of the run time.
bool skipFrame(std::string_view name) {
  if (name.empty()) return true;
  const std::string_view q = qualifiedName(name);
  for (std::string_view prefix : {"yal::", "act::", "std::", "__", "boost::", "_start"}) {
    if (q.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

act::Status InitLogging(const LogConfig& config) {
  if (!config.path.empty()) {
    act::Result<std::filesystem::path> dir = checkPath(config.path);
    if (dir) {
      act::Result<std::shared_ptr<rotatedHandler>> handler =
          RotatedHandler(*dir, config.split, static_cast<int>(std::clamp<std::int64_t>(config.keep, -1, 1 << 30)));
      if (!handler) return act::Fail(handler.error());
      InstallHandler(*handler);
    } else if (dir.error().Is(act::kPermission) && !config.debug) {
      InstallHandler(std::make_shared<stderrHandler>());
    } else {
      return act::Fail(dir.error());
    }
  } else {
    InstallHandler(std::make_shared<stderrHandler>());
  }
  Debug(config.debug);
  Trace(config.trace);
  return {};
}

void ResetLogging() {
  State& s = state();
  std::shared_ptr<Handler> handler;
  std::vector<std::shared_ptr<Handler>> retired;
  {
    std::lock_guard lock(s.mu);
    handler = std::move(s.handler);
    retired = std::move(s.retired);
    s.handler.reset();
    s.retired.clear();
    s.clock = nullptr;
    s.has_clock = false;
  }
  s.debug = false;
  s.trace = 0;
  // Released here, outside the lock: a rotating handler joins its thread.
}

void Debug(bool on) { state().debug = on; }
void Trace(std::uint8_t level) { state().trace = level > 2 ? 2 : level; }
bool DebugEnabled() { return state().debug.load(); }
std::uint8_t TraceLevel() { return state().trace.load(); }

void SetClock(std::function<act::SystemTime()> clock) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.has_clock = static_cast<bool>(clock);
  s.clock = std::move(clock);
}

act::SystemTime Now() {
  State& s = state();
  if (s.has_clock) {
    std::lock_guard lock(s.mu);
    if (s.clock) return s.clock();
  }
  return std::chrono::system_clock::now();
}

std::shared_ptr<Handler> InstalledHandler() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.handler;
}

void InstallHandler(std::shared_ptr<Handler> handler) {
  State& s = state();
  std::shared_ptr<Handler> old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.handler, std::move(handler));
  }
  // `old` is released outside the lock.
}

std::vector<std::string> Frames(std::size_t max) {
  const boost::stacktrace::stacktrace st;
  std::vector<std::string> frames;
  for (const auto& frame : st) {
    std::string name = frame.name();
    if (skipFrame(name)) continue;
    frames.push_back(fmt::format("({}:{}) {}", frame.source_file(), frame.source_line(), name));
    if (max != 0 && frames.size() >= max) break;
  }
  return frames;
}

void onErr(const act::Error& error, rotatedHandler* handler) {
  writeAll(STDERR_FILENO, fmt::format("ERROR: yal: {}\n", error.text()));
  if (!error.Is(act::kPermission)) {
    std::string report;
    for (const std::string& frame : Frames()) report += "   " + frame + "\n";
    writeAll(STDERR_FILENO, report);
    return;
  }
  if (handler == nullptr) return;
  handler->Close();

  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.handler.get() != handler) return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path fallback = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::shared_ptr<Handler> replacement;
  std::error_code ec;
  // A handler that already lives in the fall-back directory is not replaced
  // by itself again; its entries go to standard error from now on.
  if (std::filesystem::absolute(fallback, ec).lexically_normal() != handler->dir().lexically_normal()) {
    act::Result<std::shared_ptr<rotatedHandler>> made = RotatedHandler(fallback, 0, 0);
    if (made) {
      replacement = *made;
    } else {
      writeAll(STDERR_FILENO, fmt::format("ERROR: yal: {}\n", made.error().text()));
    }
  }
  std::lock_guard lock(s.mu);
  if (s.handler.get() != handler) return;
  // The failing handler may be running this very call on its own
  // housekeeping thread, so it is kept alive until ResetLogging.
  s.retired.push_back(std::exchange(s.handler, std::move(replacement)));
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace yal
