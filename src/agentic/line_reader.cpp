/*
 * Splits what read returns from a descriptor into lines inside a caller-owned buffer. The bytes
 * start_..end_ are still unread. Next hands out views into that buffer, so each view lasts only
 * until the next call shifts or refills it. When the window holds no newline, Next moves the
 * window to the front, doubles the buffer up to kMaxLineSize, and reads again, retrying on EINTR.
 */
#include "agentic/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pathguard/pathguard.h"

namespace agentic {

LineReader::LineReader(int fd, std::string_view path, std::string& buffer) : fd_(fd), path_(path), buf_(buffer) {
  if (buf_.size() < kInitialLineBuffer) buf_.resize(kInitialLineBuffer);
}

bool LineReader::Next(std::string_view& line) {
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_, '\n', end_ - start_)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      line = std::string_view(base + start_, at - start_);
      start_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    // At end of file, the bytes left form one last line. An empty window ends reading, so a final
    // "\n" adds no empty line after it.
    if (eof_ || error_) {
      if (start_ == end_) return false;
      line = std::string_view(base + start_, end_ - start_);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineSize) {
        error_ = act::Error("bufio.Scanner: token too long");
        start_ = end_ = 0;
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLineSize));
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = act::Error(fmt::format("read {}: {}", path_, pathguard::OsReason(errno)));
      start_ = end_ = 0;
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
    }
  }
}

std::string_view TrimRight(std::string_view line) {
  const auto last = line.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

}  // namespace agentic
