/*
 * Renders text, durations, JSON and points in time in fixed textual forms, and parses two of the
 * time forms back. Quote walks UTF-8 one rune at a time and escapes what is invalid or not
 * printable. FormatDuration splits nanoseconds into units through Frac. DumpJSON dumps compactly
 * and then rewrites HTML-sensitive characters, and the time functions go through std::tm, handling
 * the fraction and the zone offset themselves.
 */
#include "act/gofmt.h"

#include <ctime>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "act/utf8.h"

namespace act {
namespace {

// Treats C0 and C1 controls, DEL, the soft hyphen, U+200B to U+200F, the line and paragraph
// separators, the byte order mark, the private use block and the noncharacters as not printable,
// so Quote escapes them.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask catches the last two code points of every plane, e.g. U+FFFE, U+FFFF and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Integer part and fraction (trailing zeros trimmed) of v / 10^prec.
std::string Frac(std::uint64_t v, int prec) {
  // scale is 10^prec; Frac(1500, 3) gives 1500/1000 = 1 and remainder 500, whose trailing zeros
  // are trimmed to "1.5".
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Leading zeros restore the fraction's place: Frac(1005, 3) has remainder 5, padded to "005",
    // giving "1.005".
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = DecodeRune(text, i, len);
    // A rune error of length 1 is an undecodable byte: it is escaped as \xNN and the scan moves on
    // by one byte.
    if (cp == kRuneError && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // The magnitude is taken as -(n+1)+1 through unsigned arithmetic, so the most negative count
  // does not overflow.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  constexpr std::uint64_t kSecond = 1000000000ULL;
  // Below one second a single unit is chosen by size: 15 ns gives "15ns", 1500 ns gives Frac(1500,
  // 3) + "µs" = "1.5µs", and 250000000 ns gives "250ms".
  if (u < kSecond) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Frac(u, 3) + "\u00b5s";
    } else {
      out = Frac(u, 6) + "ms";
    }
  } else {
    // From one second up, the seconds are always written with their fraction, and minutes and
    // hours are prepended only when non-zero: 60 s gives "1m0s" and 3723 s gives "1h2m3s"; hours
    // are not reduced further.
    std::uint64_t secs_ns = u % (60 * kSecond);
    out = Frac(secs_ns, 9) + "s";
    std::uint64_t minutes = u / (60 * kSecond);
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      std::uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string EscapeJSONText(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DumpJSON(const nlohmann::json& value) {
  // Dumps compactly (indent -1), without escaping non-ASCII, and replaces invalid UTF-8 instead of
  // throwing, before the HTML-safe pass.
  return EscapeJSONText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  return EscapeJSONText(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string FormatRFC3339(SystemTime t, bool utc) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::int64_t frac = ns % 1000000000;
  // The remainder is negative before the epoch; borrowing one second keeps frac in [0, 1e9), e.g.
  // -0.25 s becomes secs -1 and frac 750000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine digits with trailing zeros trimmed: 500000000 ns prints ".5" and 123000 ns prints
    // ".000123".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  // A local zone at offset zero is also written as Z; otherwise tm_gmtoff seconds become ±hh:mm,
  // e.g. -18000 gives "-05:00".
  if (utc || tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    long off = tm.tm_gmtoff / 60;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  }
  return out;
}

std::string FormatSQLTime(SystemTime t) {
  // No fraction and no zone are written; the text is always in UTC.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ParseTime(std::string_view text, SystemTime& out) {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // The fixed date-time part is 19 characters, so anything shorter cannot match.
  if (text.size() < 19) return false;
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, mon) || text[7] != '-' || !digits(8, 2, day) ||
      (text[10] != 'T' && text[10] != ' ') || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, min) ||
      text[16] != ':' || !digits(17, 2, sec)) {
    return false;
  }
  // Position 10 decides the form: 'T' for RFC 3339 and ' ' for the SQL form, which alone may end
  // without a zone and is then read as UTC.
  const bool sql_form = text[10] == ' ';
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each fraction digit adds digit × scale nanoseconds, scale starting at 1e8: ".25" gives
    // 200000000 + 50000000 = 250000000, and digits past the ninth add nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  long offset = 0;
  if (pos == text.size()) {
    if (!sql_form) return false;  // RFC 3339 needs a zone
  } else if (text[pos] == 'Z' && pos + 1 == text.size()) {
  } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return false;
    // The offset is in seconds east of UTC: "-05:30" gives -(5*60+30)*60 = -19800.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
  } else {
    return false;
  }
  // Each field is checked against its own range, with sec 60 allowed for a leap second.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so subtracting the offset gives the instant: 12:00+02:00
  // becomes 10:00 UTC.
  std::time_t secs = timegm(&tm) - offset;
  out = std::chrono::system_clock::from_time_t(secs) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac_ns));
  return true;
}

}  // namespace act
