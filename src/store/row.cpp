/*
 * Reads the columns of a prepared SQLite statement and the values of its current row into Cells.
 * ReadColumns is called once per statement to collect names and a date flag for each column, and
 * ReadRow uses those flags on each row. A column whose declared type is date, datetime or
 * timestamp has its value rewritten by a DateRule. kRecord turns text that act::ParseTime accepts
 * into act's RFC 3339 text. kCivil turns integers (Unix seconds or milliseconds) and SQL date
 * texts into RFC 3339 text that keeps the stored offset.
 */
#include "store/row.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "act/assert.h"
#include "act/gofmt.h"

namespace store {
namespace {

// Matches the whole declared type, ignoring case. For example, "DATETIME" matches, but
// "DATETIME(3)" and "TIMESTAMP WITH TIME ZONE" do not. Expression columns have no declared type,
// so they give false.
bool IsDateDecl(const char* decl) {
  if (decl == nullptr) return false;
  std::string lower(decl);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "date" || lower == "datetime" || lower == "timestamp";
}

struct Civil {
  long long year;
  int month, day, hour, minute, second;
  long nanos;
  int offset;  // seconds east of UTC
};

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1..12. Under the Gregorian rule, 2000 is a leap year and 1900 is not.
int DaysIn(long long y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// RFC 3339 with the fraction when not zero (trailing zeros dropped).
std::string FormatCivil(const Civil& c) {
  // Years outside 0..9999 raise instead of returning text.
  if (c.year < 0 || c.year > 9999) act::Raise(act::Error("Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // With nanos 120000000, the text "120000000" is trimmed to "12" and gives ".12".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (c.offset == 0) return out + "Z";
  // An offset of -19800 seconds gives "-05:30". A zero offset is written as "Z".
  const int a = std::abs(c.offset);
  return out + fmt::format("{}{:02}:{:02}", c.offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// An integer in a date column: Unix seconds, or milliseconds when it has
// more than 12 digits; shown in UTC.
std::string TimeFromInteger(std::int64_t v) {
  std::int64_t secs = v;
  long nanos = 0;
  // Only magnitudes above 10^12, that is 13 or more digits, count as milliseconds. For example,
  // 1700000000123 gives secs 1700000000 and nanos 123000000.
  if (v > 1000000000000LL || v < -1000000000000LL) {
    secs = v / 1000;
    nanos = static_cast<long>(v % 1000) * 1000000;
    // Division truncates toward zero, so negative milliseconds are borrowed into a positive
    // fraction. For example, -1000000000001 gives a remainder of -1, which becomes nanos 999000000
    // with secs -1000000001.
    if (nanos < 0) nanos += 1000000000, --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the seconds cannot be expressed as a broken-down time, and that failure
  // raises.
  if (::gmtime_r(&t, &tm) == nullptr) act::Raise(act::Error("Time.MarshalJSON: year outside of range [0,9999]"));
  return FormatCivil({tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, 0});
}

// Reads exactly n digits starting at at. It fails if they run past the end or any of them is not a
// digit. Callers ask for at most 4 digits, so the int cannot overflow.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Texts in a date column, in the layouts the SQLite layer accepts:
// "2006-01-02[( |T)15:04[:05[.999999999][-07:00]]]", a final "Z" ignored.
std::optional<Civil> ParseCivil(std::string_view s) {
  // Removing a trailing "Z" leaves the offset at 0, which gives the same result as "+00:00".
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  Civil c{0, 0, 0, 0, 0, 0, 0, 0};
  int year = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day)) {
    return std::nullopt;
  }
  c.year = year;
  std::size_t at = 10;
  if (at < s.size()) {
    // The at + 3 check makes sure the ':' position exists before it is read.
    if ((s[at] != ' ' && s[at] != 'T') || !Digits(s, at + 1, 2, c.hour) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, c.minute)) {
      return std::nullopt;
    }
    at += 6;
    // After the minutes, anything else must begin with ":ss". For example, "2024-03-05 14:07" is
    // accepted with 0 seconds, but "14:07+02:00" is rejected.
    if (at < s.size()) {  // seconds are required beyond the minutes
      if (s[at] != ':' || !Digits(s, at + 1, 2, c.second)) return std::nullopt;
      at += 3;
      if (at < s.size() && s[at] == '.') {
        std::size_t digits = 0;
        ++at;
        // At most nine fraction digits are taken. A tenth digit is rejected at the next check.
        while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 9) {
          c.nanos = c.nanos * 10 + (s[at] - '0');
          ++at, ++digits;
        }
        if (digits == 0 || (at < s.size() && s[at] >= '0' && s[at] <= '9')) return std::nullopt;
        // Scales the fraction to nanoseconds, so ".5" becomes 500000000.
        for (std::size_t k = digits; k < 9; ++k) c.nanos *= 10;
      }
      if (at < s.size()) {
        int oh = 0, om = 0;
        // The offset must be exactly "+hh:mm" or "-hh:mm" and must end the text.
        if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || !Digits(s, at + 1, 2, oh) || s[at + 3] != ':' ||
            !Digits(s, at + 4, 2, om)) {
          return std::nullopt;
        }
        c.offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        if (oh > 24 || om > 59) return std::nullopt;
        at = s.size();
      }
    }
  }
  // The month is checked before DaysIn runs, so its table index stays within 0..11. The day is
  // checked against the real month length, so "2023-02-29" is rejected.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return c;
}

// A date column's value under `rule`; false when it stays as it is.
bool RewriteDate(Cell& cell, DateRule rule) {
  switch (rule) {
    case DateRule::kRecord: {
      // kRecord leaves the cell's kind unchanged and does not rewrite integers or reals.
      if (cell.kind != Cell::kText && cell.kind != Cell::kBlob) return false;
      act::SystemTime t{};
      if (!act::ParseTime(cell.bytes, t)) return false;
      cell.bytes = act::FormatRFC3339(t);
      return true;
    }
    case DateRule::kCivil:
      if (cell.kind == Cell::kInteger) {
        cell.bytes = TimeFromInteger(cell.integer);
      } else if (cell.kind == Cell::kText) {
        auto c = ParseCivil(cell.bytes);
        if (!c) return false;
        cell.bytes = FormatCivil(*c);
      } else {
        return false;
      }
      // kCivil stores its result as text, even when the value was read as an integer. Reals and
      // blobs are left as they were.
      cell.kind = Cell::kText;
      return true;
  }
  return false;
}

}  // namespace

Columns ReadColumns(sqlite3_stmt* stmt) {
  Columns out;
  // A null statement gives no columns.
  const int n = stmt != nullptr ? sqlite3_column_count(stmt) : 0;
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    out.names.emplace_back(name != nullptr ? name : "");
    out.dates.push_back(IsDateDecl(sqlite3_column_decltype(stmt, i)));
  }
  return out;
}

std::vector<Cell> ReadRow(sqlite3_stmt* stmt, const Columns& columns, DateRule rule) {
  std::vector<Cell> row(columns.names.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int col = static_cast<int>(i);
    Cell& cell = row[i];
    switch (sqlite3_column_type(stmt, col)) {
      case SQLITE_NULL:
        // A NULL cell keeps its default state and skips the date rewrite, so NULL stays NULL.
        continue;
      case SQLITE_INTEGER:
        cell.kind = Cell::kInteger;
        cell.integer = sqlite3_column_int64(stmt, col);
        break;
      case SQLITE_FLOAT:
        cell.kind = Cell::kReal;
        cell.real = sqlite3_column_double(stmt, col);
        break;
      case SQLITE_TEXT: {
        cell.kind = Cell::kText;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        // sqlite3_column_bytes is called after sqlite3_column_text, the order SQLite requires so
        // that the byte count matches the returned text.
        cell.bytes.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        break;
      }
      // Every column type not named above, which means SQLITE_BLOB, is read as raw bytes.
      default: {
        cell.kind = Cell::kBlob;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
        cell.bytes.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      }
    }
    // The dates flags must come from ReadColumns on this same statement, so that they line up with
    // the row's indices.
    if (columns.dates[i]) RewriteDate(cell, rule);
  }
  return row;
}

}  // namespace store
