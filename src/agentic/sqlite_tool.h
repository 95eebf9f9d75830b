// The SQL tools of the knowledge agent: sqlite_query (one read-only
// statement, at most 50 rows and 64 KiB of row data) and sqlite_exec (a list
// of writing statements in one transaction).
//
// Each call opens its own connection and closes it at its end. The database
// paths have passed the path guard; attachments of sqlite_query are checked
// here. Neither tool lets the SQL text attach another database file or write
// one with VACUUM INTO: files are reached only through checked paths.
//
// Thread-safety: reentrant; concurrent writers may make a call fail with
// SQLite's busy error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "act/error.h"
#include "openai/tool/tool.h"

namespace agentic::sqlite {

inline constexpr int kMaxRows = 50;
inline constexpr std::size_t kMaxBytes = 65536;

struct QueryArgs {
  std::string path{};
  std::string sql{};
  std::string attach{};  // a JSON array of {"path", "alias"}; may be empty
};

struct ExecArgs {
  std::string path{};
  std::vector<std::string> sql{};
};

// sqlite_query, then sqlite_exec. Each call builds new tool values.
std::vector<openai::tool::Tool> All();

// {"columns":[...],"data":[[...],...]|null[,"warning":"..."]}
act::Result<std::string> queryDB(const QueryArgs& args);
// [{"rows_affected":n[,"last_insert_id":id]},...] or null
act::Result<std::string> execDB(const ExecArgs& args);

}  // namespace agentic::sqlite
