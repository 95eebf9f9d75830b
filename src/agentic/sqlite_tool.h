// The SQL tools of the knowledge agent: sqlite_query (one read-only
// statement, at most 50 rows and 64 KiB of row data) and sqlite_exec (a list
// of writing statements in one transaction).
//
// Each call opens its own connection and closes it at its end. The database
// paths have passed the path guard; attachments of sqlite_query are checked
// here, by the guard before anything else. Each file is opened beneath its
// allowed root first (pathguard::OpenBeneath) and SQLite is given its real
// location. Neither tool lets the SQL text attach a database in any form
// (an authorizer and SQLite's limit of attached databases) or write one with
// VACUUM INTO: files are reached only through checked paths. Statements are
// interrupted after kTimeLimit or on the call's stop request ("interrupted:
// ..."); sqlite_query refuses values over kMaxValueLength and sizes a value
// before encoding it.
//
// Thread-safety: reentrant; concurrent writers may make a call fail with
// SQLite's busy error.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "act/error.h"
#include "openai/tool/tool.h"

namespace agentic::sqlite {

inline constexpr int kMaxRows = 50;
inline constexpr std::size_t kMaxBytes = 65536;
// A call's statements are interrupted after this long, or at once when the
// call's stop is requested.
inline constexpr std::chrono::milliseconds kTimeLimit = std::chrono::seconds(60);
// The longest text or blob sqlite_query's statements may make or read.
inline constexpr int kMaxValueLength = 16 << 20;

struct QueryArgs {
  std::string path{};
  std::string sql{};
  std::string attach{};  // a JSON array of {"path", "alias"}; may be empty
  std::chrono::milliseconds timeLimit = kTimeLimit;
};

struct ExecArgs {
  std::string path{};
  std::vector<std::string> sql{};
  std::chrono::milliseconds timeLimit = kTimeLimit;
};

// sqlite_query, then sqlite_exec. Each call builds new tool values.
std::vector<openai::tool::Tool> All();

// {"columns":[...],"data":[[...],...]|null[,"warning":"..."]}
act::Result<std::string> queryDB(const QueryArgs& args, std::stop_token stop = {});
// [{"rows_affected":n[,"last_insert_id":id]},...] or null
act::Result<std::string> execDB(const ExecArgs& args, std::stop_token stop = {});

}  // namespace agentic::sqlite
