// LogItem — one entry of the log and its fixed text layout.
//
// Layout written by Flush:
//   - 20260102_150405.123+0800: message
//     attr: value
//     callstack:
//     - (file.cpp:12) ns::function()
// A message of several lines is written as "|" followed by the lines, each
// indented by two blanks.
//
// Thread-safety: Flush and Attrs take the entry's read lock; code that changes
// an entry shared with other threads takes `mu` for writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "act/error.h"
#include "act/gofmt.h"

namespace yal {

// Fixed-width hexadecimal values: 2, 4, 8 and 16 lower-case digits.
struct Hex8 {
  std::uint8_t value;
};
struct Hex16 {
  std::uint16_t value;
};
struct Hex32 {
  std::uint32_t value;
};
struct Hex64 {
  std::uint64_t value;
};

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

// An attribute value: a text, a list of texts, bytes (written as a hex dump)
// or a simple value.
using Value = std::variant<std::string, Texts, Bytes, std::int64_t, std::uint64_t, double, bool,
                           act::SystemTime, std::chrono::nanoseconds, Hex8, Hex16, Hex32, Hex64>;

// Attributes in ascending order of name, the order in which they are written.
using Attributes = std::map<std::string, Value>;

// The attribute holding the call stack frames (Texts) of an entry.
inline constexpr std::string_view kCallstack = "callstack";
// The attribute naming the log file of an entry in the rotating handler.
inline constexpr std::string_view kBasename = "basename";

struct LogItem {
  act::SystemTime When;
  Attributes Attr;
  std::string Mesg;
  mutable std::shared_mutex mu;

  // Writes the entry in its layout. A failing stream stops the layout at that
  // point; the result is the first write failure.
  act::Status Flush(std::ostream& out) const;
  // The layout as one text (never fails).
  std::string Format() const;
  // A copy of the attributes, taken under the read lock.
  Attributes Attrs() const;
};

// "20260102_150405.123+0800": local time with milliseconds and the zone, "Z"
// when the local offset is zero.
std::string FormatStamp(act::SystemTime t);

// The message as lines: trailing blanks, tabs, CR and LF removed; CR LF and a
// lone CR become LF; other white space becomes a blank; characters that are
// not printable are dropped (invalid UTF-8 becomes U+FFFD).
std::vector<std::string> CleanLines(std::string_view message);

// The canonical hex dump (offset, 16 bytes in hex, printable characters), one
// text per line without trailing white space.
std::vector<std::string> HexDumpLines(const Bytes& bytes);

}  // namespace yal
