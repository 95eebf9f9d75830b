// Runs a program as a child process for end-to-end tests: argument vector,
// working directory, captured standard output and error, signals, and a
// bounded wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class Process {
 public:
  // Starts argv[0] (a path) in `cwd` with the current environment plus `env`
  // ("NAME=value" entries). Output goes to files read by Stdout()/Stderr().
  Process(std::vector<std::string> argv, std::string cwd = {}, std::vector<std::string> env = {});
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig);
  // The exit status (or 128 + signal) once the process ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// Runs to completion (bounded by `limit`) and returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(std::vector<std::string> argv, std::string cwd = {}, std::vector<std::string> env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls `condition` until it holds or `limit` passes.
template <class F>
bool WaitFor(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec ts {0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace fakes
