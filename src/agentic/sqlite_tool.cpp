/*
 * Runs the model's SQL against SQLite files for the two tools that All builds. queryDB parses the
 * optional attach list, checks and resolves every file, opens the main file read-only through a
 * file: URI and makes its own ATTACH statements. Only after that does it cap attachments, install
 * Authorize and start a Watchdog, so its own steps pass while the model's cannot add more; it
 * returns columns and capped rows as JSON. execDB opens or creates a file read-write and runs
 * every array entry inside one transaction that a failure rolls back. Both raise inside
 * act::CatchResult, which turns a raised error into a failed result.
 */
#include "agentic/sqlite_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "act/assert.h"
#include "act/gofmt.h"
#include "act/strings.h"
#include "agentic/fs_internal.h"
#include "pathguard/path_mapper.h"
#include "pathguard/pathguard.h"
#include "store/row.h"

namespace agentic::sqlite {
namespace {

// sqlite3_open_v2 can hand back a handle even when it fails, and Db closes that handle too.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
// Stmt may stay empty, as queryDB's query does when the text held only blanks or comments.
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Raises the connection's latest message; the CatchResult around each call turns it into the
// tool's error.
[[noreturn]] void RaiseDb(sqlite3* db) { act::Raise(act::Error(sqlite3_errmsg(db))); }

// Installed once the tool's own attachments are made: refuses every ATTACH
// from SQL text, whatever its form (a file name built by an expression
// reaches the authorizer as null), and the ATTACH that VACUUM INTO makes.
// With `user_sql` pointing at true, transaction control is refused too, so
// that the model's statements cannot end the tool's own transaction.
int Authorize(void* user_sql, int code, const char*, const char*, const char*, const char*) {
  if (code == SQLITE_ATTACH) return SQLITE_DENY;
  // queryDB installs this with a null pointer, so there only ATTACH is refused. execDB sets the
  // flag only while the model's text is prepared, so its own BEGIN, COMMIT and ROLLBACK pass.
  if (code == SQLITE_TRANSACTION && user_sql != nullptr && *static_cast<bool*>(user_sql)) return SQLITE_DENY;
  return SQLITE_OK;
}

// Interrupts a call's statements on its stop request or after its time limit.
class Watchdog {
 public:
  Watchdog(sqlite3* db, std::stop_token stop, std::chrono::milliseconds limit)
      : db_(db), stop_(std::move(stop)), deadline_(std::chrono::steady_clock::now() + limit), limit_(limit) {
    // SQLite calls Tick about every 1000 virtual machine steps; a nonzero return interrupts the
    // statement with SQLITE_INTERRUPT.
    sqlite3_progress_handler(db_, 1000, &Watchdog::Tick, this);
  }
  // Removing the handler keeps SQLite from calling Tick with a dead pointer; the watchdog is
  // declared after the Db, so it dies first.
  ~Watchdog() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The reason for an SQLITE_INTERRUPT, or SQLite's own text.
  std::string Reason() const {
    if (why_ == kStopped) return "interrupted: the call was stopped";
    if (why_ == kTimedOut) {
      // The limit is printed as seconds, e.g. 1500 ms gives "1.5 seconds" and 30000 ms "30
      // seconds".
      return fmt::format("interrupted: the statements ran longer than {} seconds",
                         std::chrono::duration<double>(limit_).count());
    }
    return sqlite3_errmsg(db_);
  }

 private:
  static int Tick(void* self) {
    auto* w = static_cast<Watchdog*>(self);
    // The stop request is checked first, so a stopped call reports the stop even after its
    // deadline has passed.
    if (w->stop_.stop_requested()) w->why_ = kStopped;
    else if (std::chrono::steady_clock::now() >= w->deadline_) w->why_ = kTimedOut;
    return w->why_ != kRunning;
  }

  enum { kRunning, kStopped, kTimedOut };
  sqlite3* db_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  int why_ = kRunning;
};

// The real location of a database file, opened beneath its root first so
// that no link leads SQLite out of it; regular files only.
act::Result<std::string> RealDatabasePath(const std::string& path, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from hanging before the regular-file check. The mode
  // matters only when execDB passes O_CREAT.
  auto fd = pathguard::OpenBeneath(path, flags | O_NONBLOCK, 0644);
  if (!fd) {
    // An errno of 0 marks the guard's own refusal, which is passed on unchanged; a system error
    // gets the "open <path>: " prefix.
    if (pathguard::ErrnoOf(fd.error()) == 0) return act::Fail(fd.error());
    return act::Fail(act::Errorf("open {}: {}", path, fd.error()));
  }
  fs::UniqueFd owned(*fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return act::Fail(act::Error(fmt::format("path {} is not a regular file", act::Quote(path))));
  }
  // The link names the file the kernel reached beneath the root, so SQLite opens that file by its
  // resolved name rather than walking the given path again.
  const std::string link = "/proc/self/fd/" + std::to_string(owned.get());
  std::string real(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), real.data(), real.size());
  // If the link cannot be read, fills the whole 4096 bytes, or is not absolute, the given path is
  // used instead.
  if (n <= 0 || static_cast<std::size_t>(n) >= real.size() || real.front() != '/') return std::string(path);
  real.resize(static_cast<std::size_t>(n));
  return real;
}

// "file:" URI of a path, so that "?", "#" and "%" in it stay part of the name.
std::string FileURI(std::string_view path, std::string_view query) {
  // For example, "/d/a?b.db" with "?mode=ro" gives "file:/d/a%3Fb.db?mode=ro".
  std::string out = "file:";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += query;
  return out;
}

// Doubles every quote, so a"b becomes "a""b" and an alias cannot end the identifier early.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Standard padded base64. For example, two bytes take one pass and give three characters and one
// "=".
std::string Base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (i + 1 < n ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{data[i + 2]} : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A number as a JSON encoder of the original system writes it: the shortest
// text that reads back, in exponent form below 1e-6 and from 1e21 up.
std::string JSONFloat(double v) {
  if (!std::isfinite(v)) act::Raisef("json: unsupported value: {}", v);
  const double a = std::fabs(v);
  char buf[64];
  // Zero takes the fixed form and prints "0".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest text that reads back: 0.5 gives "0.5", 1e-7
  // gives "1e-07", and 1e21 gives "1e+21".
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exp) {  // e-07 → e-7
    const auto n = out.size();
    // Only a negative exponent loses its leading zero; "e+21" keeps its sign.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

std::string JSONText(std::string_view s) { return act::DumpJSON(nlohmann::json(std::string(s))); }

std::string EncodeCell(const store::Cell& cell) {
  switch (cell.kind) {
    case store::Cell::kInteger:
      return std::to_string(cell.integer);
    case store::Cell::kReal:
      return JSONFloat(cell.real);
    case store::Cell::kText:
      return JSONText(cell.bytes);
    case store::Cell::kBlob:
      // A blob becomes a base64 JSON string, and a null cell falls through to null.
      return JSONText(Base64(reinterpret_cast<const unsigned char*>(cell.bytes.data()), cell.bytes.size()));
    case store::Cell::kNull:
      break;
  }
  return "null";
}

struct AttachEntry {
  std::string path;
  std::string alias;
};

act::Result<std::vector<AttachEntry>> parseAttach(const std::string& text) {
  std::vector<AttachEntry> out;
  // Empty text and JSON null both mean no attachments. A null item becomes an entry with an empty
  // alias, which queryDB then refuses.
  if (text.empty()) return out;
  const auto fail = [](std::string_view why) {
    return act::Fail(act::Error(fmt::format("cannot unmarshal 'attach' param: {}", why)));
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Keeps only the message after the library's bracketed exception id.
    if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    return fail(what);
  }
  if (doc.is_null()) return out;
  if (!doc.is_array()) return fail(fmt::format("json: cannot unmarshal {} into attach entries", doc.type_name()));
  for (const auto& item : doc) {
    AttachEntry entry;
    if (item.is_null()) {
      out.push_back(entry);
      continue;
    }
    if (!item.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an attach entry", item.type_name()));
    for (const auto& [key, value] : item.items()) {
      std::string lower = key;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Keys are matched without regard to case. Other keys and null values are skipped, and a
      // later matching key overwrites an earlier one.
      if (lower != "path" && lower != "alias") continue;
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return fail(fmt::format("json: cannot unmarshal {} into attach field {} of type string", value.type_name(), lower));
      }
      (lower == "path" ? entry.path : entry.alias) = value.get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// A path SQLite must not take for a URI when URI names are enabled globally.
std::string PlainName(const std::string& path) { return path.starts_with("file:") ? "./" + path : path; }

}  // namespace

// Builds {"columns":[..],"data":[[..],..]} from the last statement of args.sql, with "data" null
// when no row fits and a "warning" when rows were cut off.
act::Result<std::string> queryDB(const QueryArgs& args, std::stop_token stop) {
  auto entries = parseAttach(args.attach);
  if (!entries) return act::Fail(entries.error());
  std::vector<std::string> attach_paths;
  for (const auto& e : *entries) {
    // A blank alias is refused before the path is touched.
    if (act::TrimSpace(e.alias).empty()) return act::Fail(act::Error("attach alias cannot be empty"));
    // The guard first: whether a path outside the roots exists is no answer.
    if (auto allowed = pathguard::Check(e.path); !allowed) return act::Fail(allowed.error());
    struct stat st {};
    // A missing file gets its own message before it is opened.
    if (::stat(e.path.c_str(), &st) != 0) return act::Fail(act::Error(fmt::format("attach path invalid: {}", e.path)));
    auto real = RealDatabasePath(e.path, O_RDONLY);
    if (!real) return act::Fail(real.error());
    attach_paths.push_back(std::move(*real));
  }
  auto main_path = RealDatabasePath(args.path, O_RDONLY);
  if (!main_path) return act::Fail(main_path.error());

  return act::CatchResult([&]() -> act::Result<std::string> {
    sqlite3* raw = nullptr;
    // URI names keep the mode=ro query, and SQLITE_OPEN_NOFOLLOW refuses a symbolic link as the
    // final name.
    const int rc = sqlite3_open_v2(FileURI(*main_path, "?mode=ro").c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
      // A null handle leaves no connection message, so the text comes from the result code.
      if (!raw) act::Raise(act::Error(sqlite3_errstr(rc)));
      RaiseDb(raw);
    }
    if (sqlite3_exec(db.get(), "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK) RaiseDb(db.get());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      // The alias is spliced in as a quoted identifier, while the file URI is bound as a
      // parameter.
      const std::string sql = "ATTACH DATABASE ? AS " + QuoteIdent((*entries)[i].alias);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) RaiseDb(db.get());
      Stmt stmt(s);
      const std::string uri = FileURI(attach_paths[i], "?mode=ro");
      sqlite3_bind_text(stmt.get(), 1, uri.c_str(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) RaiseDb(db.get());
    }
    // No room for another database, whatever the SQL text tries.
    sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, static_cast<int>(entries->size()));
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kMaxValueLength);
    // The authorizer comes after the tool's own ATTACH statements, which it would otherwise
    // refuse.
    sqlite3_set_authorizer(db.get(), Authorize, nullptr);
    // The clock starts after the attachments, so only the model's statements count against
    // timeLimit.
    Watchdog watchdog(db.get(), stop, args.timeLimit);
    const auto raise = [&] {
      if (sqlite3_errcode(db.get()) == SQLITE_INTERRUPT) act::Raise(act::Error(watchdog.Reason()));
      RaiseDb(db.get());
    };

    // Every statement of the text must be read-only; the last one is run.
    Stmt query;
    const char* tail = args.sql.c_str();
    // Statements are only prepared here, so a write anywhere in the text refuses the call before
    // anything runs. Only the last one is kept and stepped, e.g. "SELECT 1; SELECT 2" answers with
    // 2.
    while (tail != nullptr && *tail != '\0') {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db.get(), tail, -1, &s, &tail) != SQLITE_OK) raise();
      if (s == nullptr) break;  // only blanks or comments remained
      Stmt stmt(s);
      if (!sqlite3_stmt_readonly(stmt.get())) act::Raise(act::Error("attempt to write a readonly database"));
      query = std::move(stmt);
    }

    const store::Columns cols = store::ReadColumns(query.get());
    const int ncol = static_cast<int>(cols.names.size());
    std::string columns = "[";
    for (std::size_t i = 0; i < cols.names.size(); ++i) {
      if (i > 0) columns += ',';
      columns += JSONText(cols.names[i]);
    }
    columns += ']';

    std::vector<std::string> rows;
    std::size_t total = 0;
    std::string warning;
    while (query) {
      const int step = sqlite3_step(query.get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) raise();
      // The cap is checked after one more row was fetched, so the warning appears only when row
      // kMaxRows+1 exists.
      if (rows.size() >= static_cast<std::size_t>(kMaxRows)) {
        warning = fmt::format("结果已截断，因为返回数据行数超过限制（{}行）", kMaxRows);
        break;
      }
      // A value's encoding is at least as long as its bytes (a blob's base64
      // a third longer): a row that cannot fit is not encoded at all.
      std::size_t least = 2;
      // A lower bound on the row's JSON: 2 for the brackets, 1 per non-text value, the bytes of
      // text and the base64 length of blobs. Commas are not counted. A text "abc" and an integer
      // give 2+3+1 = 6.
      for (int i = 0; i < ncol; ++i) {
        // Sized without a conversion: column_bytes would turn a number into text.
        const int type = sqlite3_column_type(query.get(), i);
        if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
          least += 1;
          continue;
        }
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(query.get(), i));
        least += type == SQLITE_BLOB ? (bytes + 2) / 3 * 4 : bytes;
      }
      std::string row;
      // A row whose bound already overflows is left unencoded; counting only its bound is enough
      // to trip the cap below.
      if (total + least <= kMaxBytes) {
        row = "[";
        bool first = true;
        for (const store::Cell& cell : store::ReadRow(query.get(), cols, store::DateRule::kCivil)) {
          if (!first) row += ',';
          first = false;
          row += EncodeCell(cell);
        }
        row += ']';
      }
      // Commas between rows are not counted in total.
      total += row.empty() ? least : row.size();
      // The row that crosses kMaxBytes is dropped, and the rows before it are kept.
      if (total > kMaxBytes) {
        warning = fmt::format("结果已截断，因为返回数据长度超过限制（{}字节）", kMaxBytes);
        break;
      }
      rows.push_back(std::move(row));
    }

    std::string out = "{\"columns\":" + columns + ",\"data\":";
    if (rows.empty()) {
      out += "null";
    } else {
      out += '[';
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ',';
        out += rows[i];
      }
      out += ']';
    }
    if (!warning.empty()) out += ",\"warning\":" + JSONText(warning);
    out += '}';
    return out;
  });
}

// Runs every entry of args.sql in one transaction. It answers with one
// {"rows_affected"[,"last_insert_id"]} record per non-blank entry, or "null" when every entry was
// blank.
act::Result<std::string> execDB(const ExecArgs& args, std::stop_token stop) {
  if (args.sql.empty()) return act::Fail(act::Error("at lease one SQL statement required"));
  return act::CatchResult([&]() -> act::Result<std::string> {
    // The parent directory is created with mode 0755 before the file, so a new database can be
    // made in a new folder.
    const std::string dir = fs::parentDir(args.path);
    if (int err = act::MakeDirsErrno(dir, 0755); err != 0) {
      act::Raisef("mkdir {}: {}", dir, pathguard::OsReason(err));
    }
    auto real = RealDatabasePath(args.path, O_RDWR | O_CREAT);
    if (!real) return act::Fail(real.error());
    sqlite3* raw = nullptr;
    // PlainName puts "./" before a resolved name starting with "file:", so it is never read as a
    // URI.
    const int rc = sqlite3_open_v2(PlainName(*real).c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
      if (!raw) act::Raise(act::Error(sqlite3_errstr(rc)));
      RaiseDb(raw);
    }
    bool user_sql = false;
    // A limit of 0 leaves no room for any attachment.
    sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
    // Authorize reads user_sql through this pointer each time a statement is prepared.
    sqlite3_set_authorizer(db.get(), Authorize, &user_sql);
    Watchdog watchdog(db.get(), stop, args.timeLimit);
    const auto why = [&] {
      return sqlite3_errcode(db.get()) == SQLITE_INTERRUPT ? act::Error(watchdog.Reason())
                                                           : act::Error(sqlite3_errmsg(db.get()));
    };
    // The journal mode is set before BEGIN, because WAL cannot be switched on inside a
    // transaction.
    if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) RaiseDb(db.get());
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) RaiseDb(db.get());

    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (std::size_t index = 0; index < args.sql.size(); ++index) {
      // Blank entries are skipped without a record, so results can be shorter than args.sql. The
      // index in an error is still the entry's place in the array.
      const std::string text(act::TrimSpace(args.sql[index]));
      if (text.empty()) continue;
      const char* tail = text.c_str();
      std::optional<act::Error> failed;
      user_sql = true;
      while (!failed && tail != nullptr && *tail != '\0') {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db.get(), tail, -1, &s, &tail) != SQLITE_OK) {
          failed = why();
          break;
        }
        if (s == nullptr) break;
        Stmt stmt(s);
        int step = SQLITE_ROW;
        while (step == SQLITE_ROW) step = sqlite3_step(stmt.get());
        if (step != SQLITE_DONE) failed = why();
      }
      user_sql = false;
      if (failed) {
        // The rollback also undoes every earlier entry, so nothing of the call stays.
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return act::Fail(act::Errorf("failed to execute SQL at index {}: {}", index, *failed));
      }
      nlohmann::ordered_json record;
      // rows_affected comes from the entry's last statement. The last insert id belongs to the
      // connection, so an entry that inserts nothing repeats an earlier entry's id, and only
      // positive ids are written.
      record["rows_affected"] = sqlite3_changes64(db.get());
      if (const auto id = sqlite3_last_insert_rowid(db.get()); id > 0) record["last_insert_id"] = id;
      results.push_back(std::move(record));
    }
    // A failed COMMIT keeps its message, rolls back and raises it.
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      act::Error err(sqlite3_errmsg(db.get()));
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      act::Raise(err);
    }
    return results.empty() ? std::string("null") : act::DumpJSON(results);
  });
}

namespace tool = openai::tool;

// The read-only sqlite_query tool takes an optional attach list as a JSON string; sqlite_exec
// takes an array of statements and runs them in one transaction.
std::vector<tool::Tool> All() {
  tool::Tool query =
      tool::New("sqlite_query", "在 SQLite 数据库上执行只读查询（SELECT/PRAGMA）。结果会自动截断以防止上下文溢出。")
          .Params(tool::String("path", {pathguard::Path({pathguard::IsFile})}).Desc("数据库文件路径").Required(),
                  tool::String("sql").Desc("SQL 查询语句。仅支持 SELECT 或 PRAGMA 等只读操作。").Required(),
                  tool::String("attach").Desc(
                      "可选：挂载其他数据库进行跨库查询，JSON字符串，例如：[{\"path\": \"/database/tasks.db\", \"alias\": "
                      "\"tasks\"}]"))
          .Func([](std::stop_token stop, const nlohmann::json& a) {
            return queryDB({tool::arg::String(a, "path"), tool::arg::String(a, "sql"), tool::arg::String(a, "attach")},
                           stop);
          });
  tool::Tool exec =
      tool::New("sqlite_exec",
                "在 SQLite 数据库上执行写操作（INSERT/UPDATE/DELETE/DDL）。多条语句在单个事务中原子执行。如果任何一条失败，"
                "所有更改都会回滚。")
          .Params(tool::String("path", {pathguard::Path()}).Desc("数据库文件路径").Required(),
                  tool::Array("sql", tool::String)
                      .Desc("SQL 语句数组。每条语句会被依次执行。支持 DML (INSERT, UPDATE, DELETE) 和 DDL (CREATE, DROP, "
                            "ALTER)。")
                      .Required())
          .Func([](std::stop_token stop, const nlohmann::json& a) {
            return execDB({tool::arg::String(a, "path"), tool::arg::Strings(a, "sql")}, stop);
          });
  return {std::move(query), std::move(exec)};
}

}  // namespace agentic::sqlite
