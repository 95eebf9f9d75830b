// Reading the rows of a stepped SQLite statement: the one row decoder of
// the store's queries and of the SQL tools.
//
// A row is read into cells as SQLite holds them. Values of columns declared
// DATE, DATETIME or TIMESTAMP (any case) are rewritten by a date rule; the
// two rules differ on purpose:
//  - DateRule::kRecord (the store's Record): text (or a blob) that
//    act::ParseTime reads becomes RFC 3339 in UTC; numbers stay numbers.
//  - DateRule::kCivil (the SQL tools' JSON): text in the layouts
//    "2006-01-02[( |T)15:04[:05[.999999999][-07:00]]]" (a final "Z"
//    ignored) becomes RFC 3339 keeping its offset, and integers are Unix
//    seconds (milliseconds past 12 digits) shown in UTC. A time whose year
//    lies outside 0..9999 is raised as
//    "Time.MarshalJSON: year outside of range [0,9999]".
// Other text is left as it is.
//
// Thread-safety: as the statement's.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace store {

enum class DateRule { kRecord, kCivil };

// One value: SQL NULL, an integer, a real, text or a blob.
struct Cell {
  enum Kind { kNull, kInteger, kReal, kText, kBlob } kind = kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // kText, kBlob
};

// The column names of a prepared statement and which columns hold dates.
struct Columns {
  std::vector<std::string> names;
  std::vector<bool> dates;
};
Columns ReadColumns(sqlite3_stmt* stmt);

// The current row (after sqlite3_step gave SQLITE_ROW), dates rewritten by `rule`.
std::vector<Cell> ReadRow(sqlite3_stmt* stmt, const Columns& columns, DateRule rule);

}  // namespace store
