/*
 * Draws a one-line progress bar on a terminal descriptor and, while it is shown, routes log
 * entries through a BarSink that clears the bar before each entry and draws it again after. The
 * constructor installs that sink over the current writer, Step redraws under mu_, and Finish puts
 * the previous writer back before the final draw and line break.
 */
#include "act/progress.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "act/fd.h"
#include "act/log.h"

namespace act {
namespace {

constexpr std::size_t kWidth = 30;

// Forwards entries to the previous writer with the bar lifted around them.
class BarSink : public LogSink {
 public:
  BarSink(std::shared_ptr<LogSink> next, std::function<void(bool)> lift)
      : next_(std::move(next)), lift_(std::move(lift)) {}
  void Write(std::string_view bytes) override {
    lift_(true);
    if (next_) next_->Write(bytes);
    lift_(false);
  }

 private:
  std::shared_ptr<LogSink> next_;
  std::function<void(bool)> lift_;
};

}  // namespace

ProgressBar::ProgressBar(std::string label, std::size_t total, int fd)
    : label_(std::move(label)), total_(total), fd_(fd), active_(::isatty(fd) == 1) {
  if (!active_) return;
  previous_writer_ = LogWriter();
  if (previous_writer_) {
    // The lift callback takes mu_, so an entry never interleaves with a Step redraw; the bar
    // itself writes to fd_ directly, never through Log.
    SetLogWriter(std::make_shared<BarSink>(previous_writer_, [this](bool lift) {
      std::lock_guard lock(mu_);
      if (lift) {
        ClearLocked();
      } else {
        DrawLocked();
      }
    }));
  }
  std::lock_guard lock(mu_);
  DrawLocked();
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Step(std::size_t n) {
  if (!active_) return;
  std::lock_guard lock(mu_);
  // Clamped to total_, so extra steps leave the bar full.
  done_ = std::min(total_, done_ + n);
  DrawLocked();
}

void ProgressBar::Finish() {
  if (!active_) return;
  if (previous_writer_) SetLogWriter(previous_writer_);
  std::lock_guard lock(mu_);
  DrawLocked();
  (void)WriteAll(fd_, "\n");
  active_ = false;
}

void ProgressBar::DrawLocked() {
  // With total 0 the bar is full at 100%; otherwise 7 done of 20 draws 7*30/20 = 10 '#' and 35%.
  const std::size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
  const std::size_t percent = total_ == 0 ? 100 : done_ * 100 / total_;
  (void)WriteAll(fd_, fmt::format("\r\033[K{} [{}{}] {}/{} {}%", label_, std::string(filled, '#'),
                            std::string(kWidth - filled, '.'), done_, total_, percent));
}

// Carriage return plus erase to end of line empties the bar's line, so the entry written next
// starts at column 0.
void ProgressBar::ClearLocked() { (void)WriteAll(fd_, "\r\033[K"); }

}  // namespace act
