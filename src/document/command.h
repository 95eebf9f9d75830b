// Running an outside program (a converter, git) as an argument vector, never
// through a shell, with a bounded run time.
//
// The program runs in a process group of its own with standard input from
// /dev/null; its standard output and standard error are either captured
// together or discarded. When the time bound is hit, or the captured output
// grows past kMaxCommandOutput, the whole group is killed, the event is
// logged and the run fails. When the program itself exits, whatever it left
// running in its group is killed too, so no stray process outlives a run.
//
// Thread-safety: RunCommand may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "act/error.h"

namespace document {

// Generous: a converter working through a large document is not cut short,
// but a stuck one cannot hold a scanner for ever.
inline constexpr std::chrono::nanoseconds kDefaultCommandTimeout = std::chrono::minutes(10);
inline constexpr std::size_t kMaxCommandOutput = std::size_t{256} << 20;

// Error codes (act::Error::code) of a failed run besides act::kTimeout.
inline constexpr std::string_view kExitStatus = "exit_status";  // ran and failed
inline constexpr std::string_view kStartFailed = "start_failed";

struct Command {
  // A name without "/" is looked up on the search path.
  std::string program;
  // The arguments after the program name, passed as they are.
  std::vector<std::string> args{};
  // Working directory; empty for the caller's.
  std::filesystem::path dir{};
  // True: standard output and standard error captured together; false: discarded.
  bool capture = true;
  std::chrono::nanoseconds timeout = kDefaultCommandTimeout;
  // "NAME=value" entries set in the program's environment on top of (or in
  // place of) the service's own.
  std::vector<std::string> env{};
};

struct CommandResult {
  // What the program wrote (when captured), also on failure.
  std::string output;
  // Absent on exit status 0. Otherwise "exit status N", "signal: killed",
  // "exec: \"prog\": executable file not found in $PATH", "fork/exec prog:
  // <reason>", "timed out after 10m0s" or "output exceeds 256 MiB".
  std::optional<act::Error> error;

  bool ok() const { return !error; }
};

CommandResult RunCommand(const Command& command);

}  // namespace document
