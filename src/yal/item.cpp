/*
 * Turns a LogItem into its text layout. Flush writes the stamp from FormatStamp and the message
 * split by CleanLines, then each attribute in map order. Texts and Bytes values become indented
 * blocks, with Bytes shown through HexDumpLines, and other values go through valueText; the call
 * stack is written last. Flush holds the entry's read lock for the whole write; Format collects
 * the same output into a string, and Attrs copies the attributes under that lock.
 */
#include "yal/item.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "act/utf8.h"

namespace yal {
namespace {

// Not printable: control and format characters, private use and
// non-characters. (White space other than the blank is handled before.)
bool isPrint(char32_t r) {
  // C0 controls, DEL and the C1 controls.
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE0000 && r <= 0xE007F)) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                 // supplementary private use
  // The mask catches the last two code points of every plane, for example U+FFFE and U+1FFFF.
  // U+FFFD, which stands in for invalid UTF-8, passes this test and is kept.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

// Always yields at least one element: empty text gives one empty line, and "a\n\nb" gives "a", ""
// and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The shortest text that reads back as `v`, in exponent form when the
// exponent is below -4 or at least 6 ("123456", "1.234567e+06", "1e-05").
std::string realText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific output without a precision is the shortest text that reads back exactly. For
  // 123456.0 it is "1.23456e+05"; the exponent is 5, so the fixed form "123456" is returned
  // instead.
  std::string sci(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  const std::size_t e = sci.find('e');
  // atoi accepts the sign, so "+06" gives 6 and "-05" gives -5.
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
}

// Only simple alternatives reach this function, because Flush writes strings, Texts and Bytes
// itself; those three fall through to the empty text.
std::string valueText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          return realText(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, act::SystemTime>) {
          return act::FormatRFC3339(v, false);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return act::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, Hex8>) {
          return fmt::format("{:02x}", v.value);
        } else if constexpr (std::is_same_v<T, Hex16>) {
          return fmt::format("{:04x}", v.value);
        } else if constexpr (std::is_same_v<T, Hex32>) {
          return fmt::format("{:08x}", v.value);
        } else if constexpr (std::is_same_v<T, Hex64>) {
          return fmt::format("{:016x}", v.value);
        } else {
          return {};
        }
      },
      value);
}

}  // namespace

std::string FormatStamp(act::SystemTime t) {
  using namespace std::chrono;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For
  // -1500 ms: secs -1 and frac -500 become secs -2 and frac 500.
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  // tm_gmtoff is in seconds east of UTC. For 28800 it gives 480 minutes, written "+0800"; for
  // -12600 it gives -210, written "-0330".
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    const long off = tm.tm_gmtoff / 60;
    const long abs = off < 0 ? -off : off;
    out += fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', abs / 60, abs % 60);
  }
  return out;
}

std::vector<std::string> CleanLines(std::string_view message) {
  while (!message.empty()) {
    const char c = message.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    message.remove_suffix(1);
  }
  std::string clean;
  clean.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    // "a\r\nb" and "a\rb" both become "a\nb"; the pair is consumed as one break.
    if (message[i] == '\r') {
      clean += '\n';
      i += (i + 1 < message.size() && message[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t run = i;  // printable ASCII is copied as it is
    while (run < message.size() && message[run] >= 0x20 && message[run] < 0x7F) ++run;
    if (run > i) {
      clean.append(message.substr(i, run - i));
      i = run;
      continue;
    }
    // Everything outside printable ASCII is decoded one rune at a time, and len tells how many
    // bytes to skip.
    std::size_t len = 1;
    const char32_t r = act::DecodeRune(message, i, len);
    i += len;
    // LF is tested before the white-space check so that line breaks survive instead of turning
    // into blanks.
    if (r == '\n') {
      clean += '\n';
    } else if (act::IsSpaceRune(r)) {
      clean += ' ';
    } else if (isPrint(r)) {
      act::AppendRune(clean, r);
    }
  }
  return splitLines(clean);
}

std::vector<std::string> HexDumpLines(const Bytes& bytes) {
  std::vector<std::string> lines;
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    // The offset is cast to 32 bits, so it wraps for data beyond 4 GiB.
    std::string line = fmt::format("{:08x}  ", static_cast<std::uint32_t>(off));
    std::string chars;
    for (std::size_t j = 0; j < 16; ++j) {
      if (off + j < bytes.size()) {
        const std::uint8_t b = bytes[off + j];
        line += fmt::format("{:02x} ", b);
        chars += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
      } else {
        line += "   ";
      }
      if (j == 7) line += ' ';
    }
    line += " |" + chars + "|";
    lines.push_back(std::move(line));
  }
  return lines;
}

act::Status LogItem::Flush(std::ostream& out) const {
  // Held until the last write, so a writer of this entry waits for a slow stream.
  std::shared_lock lock(mu);
  auto put = [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
  };
  const auto fail = [] { return act::Fail(act::Error("yal: write failed")); };

  // The first failed write returns at once; the rest of the layout is not attempted.
  if (!put("- ") || !put(FormatStamp(When)) || !put(": ")) return fail();
  const std::vector<std::string> lines = CleanLines(Mesg);
  // CleanLines always returns at least one line, so a single line goes after the stamp and several
  // go into a "|" block.
  if (lines.size() == 1) {
    if (!put(lines[0]) || !put("\n")) return fail();
  } else {
    if (!put("|\n")) return fail();
    for (const std::string& line : lines) {
      if (!put("  ") || !put(line) || !put("\n")) return fail();
    }
  }

  // The call stack is held back and written after every other attribute, whatever its place in the
  // sorted map.
  const Texts* callstack = nullptr;
  for (const auto& [name, value] : Attr) {
    if (name == kCallstack) {
      // A callstack attribute that is not Texts leaves this null, so it is not written at all.
      callstack = std::get_if<Texts>(&value);
      continue;
    }
    if (!put("  ") || !put(name) || !put(": ")) return fail();
    // Strings are written exactly as given; only the message goes through CleanLines.
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (!put(*text) || !put("\n")) return fail();
    } else if (const auto* texts = std::get_if<Texts>(&value)) {
      if (!put("|\n")) return fail();
      for (const std::string& item : *texts) {
        if (!put("    ") || !put(item) || !put("\n")) return fail();
      }
    } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
      if (!put("|\n")) return fail();
      for (const std::string& line : HexDumpLines(*bytes)) {
        if (!put("    ") || !put(line) || !put("\n")) return fail();
      }
    } else {
      if (!put(valueText(value)) || !put("\n")) return fail();
    }
  }
  if (callstack != nullptr) {
    if (!put("  callstack:\n")) return fail();
    for (const std::string& frame : *callstack) {
      if (!put("  - ") || !put(frame) || !put("\n")) return fail();
    }
  }
  return {};
}

std::string LogItem::Format() const {
  std::ostringstream out;
  (void)Flush(out);
  return std::move(out).str();
}

Attributes LogItem::Attrs() const {
  // Returns a copy, so the caller can iterate it without holding mu.
  std::shared_lock lock(mu);
  return Attr;
}

}  // namespace yal
