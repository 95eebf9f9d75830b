// Line-by-line reading of a file descriptor with a bounded line length, the
// way every file tool reads text.
//
// Lines end at "\n"; a final line without "\n" counts; no empty line follows
// a final "\n"; one "\r" before the line end is dropped. A line (with its
// terminator) must fit in kMaxLineSize bytes; a longer line stops reading
// with "bufio.Scanner: token too long".
//
// Thread-safety: one reader serves one caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "act/error.h"

namespace agentic {

inline constexpr std::size_t kInitialLineBuffer = 65536;
inline constexpr std::size_t kMaxLineSize = 1048576;

class LineReader {
 public:
  // Reads `fd` (not owned) for the file `path` (used in read errors) into
  // `buffer`, which the caller may reuse across readers.
  LineReader(int fd, std::string_view path, std::string& buffer);

  // The next line, valid until the next call; false at the end or on error.
  bool Next(std::string_view& line);

  // The read error that ended reading, if any.
  const std::optional<act::Error>& error() const { return error_; }

 private:
  int fd_;
  std::string path_;
  std::string& buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<act::Error> error_;
};

// Removes trailing spaces, tabs, carriage returns and line feeds.
std::string_view TrimRight(std::string_view line);

}  // namespace agentic
