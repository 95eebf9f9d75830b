// A progress bar for long commands, drawn on standard error only when that
// is a terminal: count, rate, time left. It redraws one line in place;
// Clear() wipes it so that other output can be written in between.
//
// Thread-safety: none; one command thread draws.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace cli {

class ProgressBar {
 public:
  // `enabled` false draws nothing (for example when standard error is no
  // terminal); the default asks isatty.
  explicit ProgressBar(std::size_t total, std::string label = {});
  ProgressBar(std::size_t total, std::string label, bool enabled);
  ~ProgressBar();  // clears the line
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::size_t done);
  void Clear();

  bool enabled() const { return enabled_; }
  // The line as drawn, without the carriage return (for tests).
  std::string Render(std::size_t done, std::chrono::steady_clock::duration elapsed) const;

 private:
  std::size_t total_;
  std::string label_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cli
