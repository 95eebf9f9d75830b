// The knowledge store's SQLite handle and the row helper.
//
// DB wraps one SQLite connection opened in serialized mode, so every service
// shares one handle; each statement stands alone (no transactions here).
// Points in time bound into SQL are stored as UTC "YYYY-MM-DD HH:MM:SS", the
// form SQLite's own CURRENT_TIMESTAMP and datetime() use, so comparisons with
// them are like with like.
//
// Thread-safety: all DB members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "act/error.h"
#include "act/gofmt.h"

struct sqlite3;

namespace store {

struct Null {};
struct Blob {
  std::string bytes;
};
// A value bound into a statement. Times are written as UTC SQL text.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob, act::SystemTime>;

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// A fetched row: column name to text; SQL NULL is absent. Integers are
// decimal text, reals their shortest round-trip form, blobs raw bytes, and
// values of date-time columns RFC 3339 text.
class Record {
 public:
  std::map<std::string, std::string> values;

  bool Has(const std::string& column) const { return values.contains(column); }
  // The text, or empty when absent.
  std::string Str(const std::string& column) const;
  // The decimal value; 0 when absent or not a number; clamped to 64 bits.
  std::int64_t Int(const std::string& column) const;
  // The time from RFC 3339 (or SQL) text; the zero time otherwise.
  act::SystemTime Time(const std::string& column) const;
};

// The rows of a finished query, materialised.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Record> records;
};

// Calls `callback` for each row in order until it returns false.
void FetchRow(const Rows& rows, const std::function<bool(const Record&)>& callback);

class DB {
 public:
  // Opens (creating) the database file. A busy timeout lets the service's
  // statements wait for the knowledge agent's own connections.
  static act::Result<std::shared_ptr<DB>> Open(const std::string& path,
                                               std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a script of several statements without parameters.
  act::Status ExecScript(const std::string& sql);
  // Runs one statement with positional parameters (?).
  act::Result<ExecResult> Exec(const std::string& sql, const std::vector<Value>& args = {});
  // Runs one query and reads all its rows.
  act::Result<Rows> Query(const std::string& sql, const std::vector<Value>& args = {});
  // Checks that the connection answers.
  act::Status Ping();

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  DB(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

}  // namespace store
