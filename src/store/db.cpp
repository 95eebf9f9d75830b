/*
 * Wraps one SQLite connection behind DB and turns results into Records that map each column name
 * to text. Exec and Query both go through Prepare, which compiles one statement and binds the
 * positional Values with Bind; the local Stmt finalizes the statement on every return path. Exec
 * runs the statement to completion and reads the change counters, and Query materialises every row
 * before returning. Errors carry SQLite's message and come back as failed Status/Result values.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "store/row.h"

namespace store {
namespace {

// Prefers the connection's own last error text. It falls back to the generic text for the code
// when there is no handle or no message.
act::Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return act::Error(msg != nullptr ? msg : sqlite3_errstr(rc));
}

// Finalizes a statement on every exit.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // sqlite3_finalize ignores a null pointer, so a Stmt whose prepare failed or never ran is still
  // destroyed correctly.
  ~Stmt() { sqlite3_finalize(s); }
};

// std::to_chars with no format gives the shortest text that reads back to the same double, e.g.
// 0.1 gives "0.1". fmt is used only if to_chars reports an error.
std::string ShortestDouble(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
}

// SQLite parameter indices start at 1, so args[0] binds to the first "?". The first bind that
// fails stops the loop and becomes the error.
act::Status Bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once. This matters for the time
            // branch, whose local text string dies when the lambda returns.
            return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          } else if constexpr (std::is_same_v<T, Blob>) {
            return sqlite3_bind_blob(stmt, idx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
          } else {
            std::string text = act::FormatSQLTime(v);
            return sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return act::Fail(SqliteError(db, rc));
  }
  return {};
}

act::Status Prepare(sqlite3* db, const std::string& sql, const std::vector<Value>& args, Stmt& stmt) {
  // Only the first statement in sql is compiled, and any text after it is ignored.
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt.s, nullptr);
  if (rc != SQLITE_OK) return act::Fail(SqliteError(db, rc));
  // SQL that is empty or holds only comments prepares with SQLITE_OK but yields no statement.
  if (stmt.s == nullptr) return act::Fail(act::Error("empty statement"));
  return Bind(db, stmt.s, args);
}

}  // namespace

std::string Record::Str(const std::string& column) const {
  auto it = values.find(column);
  return it == values.end() ? std::string() : it->second;
}

// Parses an optional sign and then decimal digits; any other character gives 0. For example,
// "-9223372036854775808" accumulates 2^63 and returns INT64_MIN. "99999999999999999999" is held at
// 2^63 during the loop and returns INT64_MAX. "+" alone returns 0.
std::int64_t Record::Int(const std::string& column) const {
  auto it = values.find(column);
  if (it == values.end()) return 0;
  const std::string& s = it->second;
  if (s.empty()) return 0;
  std::size_t pos = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    pos = 1;
  }
  if (pos == s.size()) return 0;
  // Accumulate as unsigned to detect overflow, then clamp.
  unsigned __int128 v = 0;
  for (; pos < s.size(); ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(s[pos] - '0');
    // Capping at 2^63 keeps the 128-bit accumulator from growing without bound on long digit
    // strings, while still telling INT64_MIN apart from overflow.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      v = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
    }
  }
  if (neg) {
    return v >= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
               ? std::numeric_limits<std::int64_t>::min()
               : -static_cast<std::int64_t>(v);
  }
  return v > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

act::SystemTime Record::Time(const std::string& column) const {
  act::SystemTime t{};
  auto it = values.find(column);
  // A missing column or text that act::ParseTime rejects both give the zero SystemTime.
  if (it == values.end() || !act::ParseTime(it->second, t)) return act::SystemTime{};
  return t;
}

void FetchRow(const Rows& rows, const std::function<bool(const Record&)>& callback) {
  for (const Record& r : rows.records) {
    if (!callback(r)) return;
  }
}

act::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  // FULLMUTEX puts the connection in serialized mode so that threads can share it. SQLITE_OPEN_URI
  // lets path be a "file:" URI.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
                           nullptr);
  if (rc != SQLITE_OK) {
    act::Error e = SqliteError(db, rc);
    // sqlite3_open_v2 can hand back a handle even when it fails. It is closed here, after its
    // message has been copied out.
    sqlite3_close_v2(db);
    return act::Fail(std::move(e));
  }
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  // The constructor is private, so the DB is built with new here, where it is reachable, rather
  // than with make_shared.
  return std::shared_ptr<DB>(new DB(db, path));
}

DB::~DB() { sqlite3_close_v2(db_); }

act::Status DB::ExecScript(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return act::Fail(act::Error(std::move(text)));
  }
  return {};
}

act::Result<ExecResult> DB::Exec(const std::string& sql, const std::vector<Value>& args) {
  Stmt stmt;
  // Prepare and Bind run before the mutex is taken, and failures there return without locking.
  if (auto st = Prepare(db_, sql, args, stmt); !st) return act::Fail(st.error());
  // The connection is shared: hold its (recursive) mutex from the step to
  // reading the counters so another thread's statement cannot slip between.
  sqlite3_mutex* mu = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mu);
  int rc;
  while ((rc = sqlite3_step(stmt.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    // The error text is copied while the mutex is still held, so another thread's error cannot
    // overwrite the connection's message first.
    act::Error e = SqliteError(db_, rc);
    sqlite3_mutex_leave(mu);
    return act::Fail(std::move(e));
  }
  // Both counters belong to the connection, not to the statement, which is why they must be read
  // inside the locked section.
  ExecResult out{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  sqlite3_mutex_leave(mu);
  return out;
}

act::Result<Rows> DB::Query(const std::string& sql, const std::vector<Value>& args) {
  Stmt stmt;
  if (auto st = Prepare(db_, sql, args, stmt); !st) return act::Fail(st.error());
  Rows rows;
  // Column names and date flags are read once per statement and reused for every row.
  const Columns columns = ReadColumns(stmt.s);
  rows.columns = columns.names;
  int rc;
  while ((rc = sqlite3_step(stmt.s)) == SQLITE_ROW) {
    Record rec;
    // DateRule::kRecord rewrites text or blob values of date-declared columns into RFC 3339 when
    // act::ParseTime accepts them.
    std::vector<Cell> cells = ReadRow(stmt.s, columns, DateRule::kRecord);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      Cell& cell = cells[i];
      switch (cell.kind) {
        // NULL cells add no entry, so Has() is false for them and Str() returns empty.
        case Cell::kNull:
          break;
        case Cell::kInteger:
          rec.values[columns.names[i]] = std::to_string(cell.integer);
          break;
        case Cell::kReal:
          rec.values[columns.names[i]] = ShortestDouble(cell.real);
          break;
        case Cell::kText:
        case Cell::kBlob:
          rec.values[columns.names[i]] = std::move(cell.bytes);
          break;
      }
    }
    rows.records.push_back(std::move(rec));
  }
  // Any step result other than SQLITE_DONE drops the rows already read and returns the error.
  if (rc != SQLITE_DONE) return act::Fail(SqliteError(db_, rc));
  return rows;
}

act::Status DB::Ping() {
  // Only whether the query succeeds matters here; the returned row is discarded.
  auto r = Query("SELECT 1");
  if (!r) return act::Fail(r.error());
  return {};
}

}  // namespace store
