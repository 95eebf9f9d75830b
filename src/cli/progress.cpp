/*
 * Draws a one-line progress bar with rate and time left on standard error, redrawing it in place
 * and erasing it when cleared or destroyed; by default it draws only when standard error is a
 * terminal.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace cli {
namespace {

// Rounds to whole seconds: 3725.4 gives 1:02:05, and 65 gives 1:05.
std::string Clock(double seconds) {
  auto s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

void WriteErr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Stops at the first failed or empty write, leaving the rest unwritten.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

ProgressBar::ProgressBar(std::size_t total, std::string label)
    : ProgressBar(total, std::move(label), ::isatty(STDERR_FILENO) == 1) {}

ProgressBar::ProgressBar(std::size_t total, std::string label, bool enabled)
    : total_(total), label_(std::move(label)), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

std::string ProgressBar::Render(std::size_t done, std::chrono::steady_clock::duration elapsed) const {
  constexpr std::size_t kWidth = 30;
  // A total of 0 draws a full bar; done 10 of 40 fills 7 cells, followed by '>' and 22 spaces.
  const std::size_t filled = total_ == 0 ? kWidth : std::min(kWidth, done * kWidth / total_);
  std::string bar(filled, '=');
  if (filled < kWidth) bar += '>' + std::string(kWidth - filled - 1, ' ');
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string left = "--:--";
  // The check done <= total_ keeps the unsigned subtraction from wrapping; otherwise the time left
  // stays "--:--".
  if (rate > 0 && done <= total_) left = Clock(static_cast<double>(total_ - done) / rate);
  std::string line = label_.empty() ? std::string() : label_ + " ";
  line += fmt::format("[{}] {}/{} {:.1f}/s 剩余 {}", bar, done, total_, rate, left);
  return line;
}

void ProgressBar::Update(std::size_t done) {
  if (!enabled_) return;
  // The carriage return and erase-line sequence redraw over the previous line.
  WriteErr("\r\x1b[K" + Render(done, std::chrono::steady_clock::now() - start_));
  shown_ = true;
}

void ProgressBar::Clear() {
  if (!enabled_ || !shown_) return;
  WriteErr("\r\x1b[K");
  shown_ = false;
}

}  // namespace cli
