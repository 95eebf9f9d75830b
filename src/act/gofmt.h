// Renderings that the system's texts share with other tools and peers:
// quoted text ("a\"b"), durations (5s, 1m0s, 1.5s, 250ms), lists ([a b c]),
// JSON with HTML-safe escaping, and the time formats.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace act {

// A double-quoted text with C-style escapes; invalid UTF-8 bytes as \xNN and
// other non-printable characters as \uNNNN (the "%q" of the system's texts).
std::string Quote(std::string_view text);

// A duration as hours, minutes and seconds with the largest unit first:
// "0s", "1.5s", "1m0s", "1h2m3s", "250ms", "1.2µs", "15ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// "[a b c]": the elements separated by blanks inside square brackets.
template <class Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// JSON text with HTML-safe escaping: "<", ">", "&" become \u003c, \u003e,
// \u0026 and U+2028/U+2029 become \u2028/\u2029; invalid UTF-8 becomes U+FFFD.
std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);
// The same escaping applied to an already dumped JSON text.
std::string EscapeJSONText(std::string text);

using SystemTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z07:00" with fractional seconds when not zero (UTC as Z).
std::string FormatRFC3339(SystemTime t, bool utc = true);
// "YYYY-MM-DD HH:MM:SS" in UTC: how points in time are stored in SQL.
std::string FormatSQLTime(SystemTime t);
// Parses RFC 3339 (with or without fraction, Z or offset) and the SQL form
// "YYYY-MM-DD HH:MM:SS[.fff]" (UTC); nullopt otherwise.
bool ParseTime(std::string_view text, SystemTime& out);

}  // namespace act
