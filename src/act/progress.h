// ProgressBar — the progress of a long command on a terminal.
//
// The bar is drawn on one line of `fd` (standard error by default) only when
// that is a terminal; otherwise every call does nothing. While a bar is
// shown, log entries still go where they went: the bar's line is cleared
// before each entry and drawn again after it, so that entries written to the
// same terminal stay whole.
//
// Thread-safety: Step may be called from any thread; construction and
// Finish from the owning one. One bar at a time per process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <functional>
#include <mutex>
#include <string>

namespace act {

class LogSink;

class ProgressBar {
 public:
  ProgressBar(std::string label, std::size_t total, int fd = STDERR_FILENO);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Counts `n` more items done and redraws.
  void Step(std::size_t n = 1);
  // Draws the final state and ends the line; later calls do nothing.
  void Finish();
  // True when the bar is drawn (the output is a terminal).
  bool active() const { return active_; }

 private:
  void DrawLocked();
  void ClearLocked();

  std::string label_;
  std::size_t total_;
  int fd_;
  bool active_;
  std::mutex mu_;
  std::size_t done_ = 0;  // guarded by mu_
  std::shared_ptr<LogSink> previous_writer_;
};

}  // namespace act
