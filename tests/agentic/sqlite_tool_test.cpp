#include "agentic/sqlite_tool.h"

#include <sqlite3.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "pathguard/pathguard.h"

namespace {

namespace stdfs = std::filesystem;
using agentic::sqlite::execDB;
using agentic::sqlite::queryDB;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pathguard::Init({root_.path().string()}).has_value());
    db_ = P("kb.db");
    Exec(db_, {"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, raw BLOB, at DATETIME, d DATE)"});
  }
  void TearDown() override { ASSERT_TRUE(pathguard::Init({}).has_value()); }

  // A database made without the tools (which refuse paths outside the root).
  static void MakeDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE o(x); INSERT INTO o VALUES('secret')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  static std::string Text(const act::Result<std::string>& r) { return r ? *r : "ERROR: " + r.error().text(); }
  static std::string Exec(const std::string& db, std::vector<std::string> sql) { return Text(execDB({db, std::move(sql)})); }
  std::string Query(const std::string& sql, const std::string& attach = "") { return Text(queryDB({db_, sql, attach})); }

  fakes::TempDir root_;
  std::string db_;
};

TEST_F(SqliteTest, QueryValuesAsTheLibraryTypesThem) {
  ASSERT_EQ(Exec(db_, {"INSERT INTO t VALUES(1, 'a<b', 1.5, x'00ff10', '2026-12-14 09:30:05.250+08:00', 1797211805)",
                       "INSERT INTO t VALUES(2, NULL, 3.0, x'', 'not a time', '2026-12-14')",
                       "INSERT INTO t VALUES(3, 'x', 1e-7, NULL, 1797211805123, '2026-12-14T09:30Z')"}),
            R"([{"rows_affected":1,"last_insert_id":1},{"rows_affected":1,"last_insert_id":2},{"rows_affected":1,"last_insert_id":3}])");
  EXPECT_EQ(Query("SELECT id, name, score, raw, at, d FROM t ORDER BY id"),
            R"({"columns":["id","name","score","raw","at","d"],"data":[)"
            R"([1,"a\u003cb",1.5,"AP8Q","2026-12-14T09:30:05.25+08:00","2026-12-14T01:30:05Z"],)"
            R"([2,null,3,"","not a time","2026-12-14T00:00:00Z"],)"
            R"([3,"x",1e-7,null,"2026-12-14T01:30:05.123Z","2026-12-14T09:30:00Z"]]})");
  EXPECT_EQ(Query("SELECT * FROM t WHERE id > 10"),
            R"({"columns":["id","name","score","raw","at","d"],"data":null})");
  EXPECT_EQ(Query("PRAGMA table_info(t)").substr(0, 61), R"({"columns":["cid","name","type","notnull","dflt_value","pk"],)");
}

TEST_F(SqliteTest, QueryLimits) {
  std::vector<std::string> inserts;
  for (int i = 0; i < 51; ++i) inserts.push_back("INSERT INTO t(name) VALUES('r" + std::to_string(i) + "')");
  ASSERT_FALSE(Exec(db_, inserts).starts_with("ERROR"));
  auto rows = [](const std::string& out) { return nlohmann::json::parse(out)["data"].size(); };

  auto exactly50 = nlohmann::json::parse(Query("SELECT name FROM t LIMIT 50"));
  EXPECT_EQ(exactly50["data"].size(), 50u);
  EXPECT_FALSE(exactly50.contains("warning"));

  auto over = nlohmann::json::parse(Query("SELECT name FROM t"));
  EXPECT_EQ(over["data"].size(), 50u);
  EXPECT_EQ(over["warning"], "结果已截断，因为返回数据行数超过限制（50行）");

  // The first row takes 60000 bytes; the second would pass 65536.
  auto big = nlohmann::json::parse(Query("SELECT printf('%.*c', 60000 - 4 + (id > 1) * 0, 'x') FROM t LIMIT 3"));
  EXPECT_EQ(big["data"].size(), 1u);
  EXPECT_EQ(big["warning"], "结果已截断，因为返回数据长度超过限制（65536字节）");
  EXPECT_EQ(rows(Query("SELECT printf('%.*c', 32000, 'x') FROM t LIMIT 2")), 2u);
}

TEST_F(SqliteTest, QueryStaysReadOnlyAndConfined) {
  const std::string outside_db = (stdfs::path(root_.path()).parent_path() / "vela-outside-test.db").string();
  struct Case {
    const char* name;
    std::string sql;
    const char* error;
  };
  const Case cases[] = {
      {"insert", "INSERT INTO t(name) VALUES('x')", "attempt to write a readonly database"},
      {"insert after a select", "SELECT 1; INSERT INTO t(name) VALUES('x')", "attempt to write a readonly database"},
      {"attach in sql", "ATTACH '" + outside_db + "' AS o", "not authorized"},
      {"vacuum into", "VACUUM INTO '" + outside_db + "'", "attempt to write a readonly database"},
      {"syntax", "SELEKT 1", "near \"SELEKT\": syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Query(c.sql), std::string("ERROR: ") + c.error);
  }
  EXPECT_FALSE(stdfs::exists(outside_db));
  EXPECT_EQ(Query("SELECT count(*) FROM t"), R"j({"columns":["count(*)"],"data":[[0]]})j");
}

TEST_F(SqliteTest, QueryAttach) {
  const std::string other = P("sub/other.db");
  ASSERT_EQ(Exec(other, {"CREATE TABLE tasks(title TEXT)", "INSERT INTO tasks VALUES('t1')"}),
            R"([{"rows_affected":0},{"rows_affected":1,"last_insert_id":1}])");
  EXPECT_EQ(Query("SELECT title FROM tk.tasks", R"([{"PATH":")" + other + R"(","Alias":"tk"}])"),
            R"({"columns":["title"],"data":[["t1"]]})");

  fakes::TempDir outside;
  const std::string outside_db = (outside / "o.db").string();
  MakeDatabase(outside_db);
  stdfs::create_symlink(outside_db, P("o_link.db"));
  struct Case {
    std::string attach;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "cannot unmarshal 'attach' param: "},
      {R"({"path":"x"})", "cannot unmarshal 'attach' param: json: cannot unmarshal object into attach entries"},
      {R"([{"path":")" + other + R"(","alias":"  "}])", "attach alias cannot be empty"},
      {R"([{"path":")" + other + R"(","alias":"\u3000"}])", "attach alias cannot be empty"},
      {R"([{"path":")" + P("nope.db") + R"(","alias":"n"}])", "attach path invalid: " + P("nope.db")},
      {R"([{"path":")" + outside_db + R"(","alias":"o"}])", "path \"" + outside_db + "\" not allowed"},
      // The guard answers before the lookup: a path outside tells nothing.
      {R"([{"path":")" + (outside / "missing.db").string() + R"(","alias":"o"}])",
       "path \"" + (outside / "missing.db").string() + "\" not allowed"},
      {R"([{"path":")" + P("o_link.db") + R"(","alias":"o"}])", "path \"" + P("o_link.db") + "\" not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attach);
    EXPECT_TRUE(Query("SELECT 1", c.attach).starts_with("ERROR: " + c.error)) << Query("SELECT 1", c.attach);
  }
}

TEST_F(SqliteTest, QueryPathIsNotAnURI) {
  // "?" and "#" belong to the file name; they cannot switch the read-only mode off.
  const std::string odd = P("odd?mode=rw#x.db");
  ASSERT_FALSE(Exec(odd, {"CREATE TABLE z(a)"}).starts_with("ERROR"));
  EXPECT_EQ(Text(queryDB({odd, "SELECT count(*) FROM z"})), R"j({"columns":["count(*)"],"data":[[0]]})j");
  EXPECT_EQ(Text(queryDB({odd, "INSERT INTO z VALUES(1)"})), "ERROR: attempt to write a readonly database");
}

TEST_F(SqliteTest, ExecTransaction) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    std::string result;
    int rows_after;
  };
  const Case cases[] = {
      {"rollback names the index", {"INSERT INTO t(name) VALUES('a')", "   ", "INSERT INTO nope VALUES(1)"},
       "ERROR: failed to execute SQL at index 2: no such table: nope", 0},
      {"only blanks", {"", " \n\t"}, "null", 0},
      {"unicode blanks", {"\u3000", "\u00a0\u2003\n"}, "null", 0},
      {"empty list", {}, "ERROR: at lease one SQL statement required", 0},
      {"update keeps the last insert id",
       {"INSERT INTO t(name) VALUES('a')", "INSERT INTO t(name) VALUES('b')", "UPDATE t SET score = 1"},
       R"([{"rows_affected":1,"last_insert_id":1},{"rows_affected":1,"last_insert_id":2},{"rows_affected":2,"last_insert_id":2}])",
       2},
      {"transaction control is refused", {"INSERT INTO t(name) VALUES('c')", "COMMIT", "bad sql"},
       "ERROR: failed to execute SQL at index 1: not authorized", 2},
      {"attach is refused", {"ATTACH '" + P("x.db") + "' AS x"}, "ERROR: failed to execute SQL at index 0: not authorized", 2},
      {"vacuum into is refused", {"VACUUM INTO '" + P("copy.db") + "'"},
       "ERROR: failed to execute SQL at index 0: cannot VACUUM from within a transaction", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exec(db_, c.sql), c.result);
    EXPECT_EQ(Query("SELECT count(*) FROM t"), fmt::format(R"j({{"columns":["count(*)"],"data":[[{}]]}})j", c.rows_after));
  }
  EXPECT_FALSE(stdfs::exists(P("x.db")));
  EXPECT_FALSE(stdfs::exists(P("copy.db")));
}

TEST_F(SqliteTest, ExecCreatesTheFileInWalMode) {
  const std::string fresh = P("new/dir/fresh.db");
  EXPECT_EQ(Exec(fresh, {"CREATE TABLE a(x)"}), R"([{"rows_affected":0}])");
  EXPECT_EQ(stdfs::status(P("new/dir")).permissions() & stdfs::perms::all, stdfs::perms(0755));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(fresh.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(Exec(P("kb.db/x.db"), {"SELECT 1"}), "ERROR: mkdir " + P("kb.db") + ": not a directory");
}

// The SQL text cannot reach another database file in any form: a literal,
// an expression the authorizer sees as null, or a URI; in either tool.
TEST_F(SqliteTest, AttachFromSqlTextIsRefusedInEveryForm) {
  fakes::TempDir outside;
  const std::string secret = (outside / "secret.db").string();
  MakeDatabase(secret);
  const std::string base = (outside / "secret").string();
  const std::string made = (outside / "made").string();
  const std::string forms[] = {
      "ATTACH '" + secret + "' AS o",
      "ATTACH '" + base + "' || '.db' AS o",
      "ATTACH DATABASE printf('%s.db', '" + base + "') AS o",
      "ATTACH 'file:" + secret + "?mode=ro' AS o",
      "ATTACH '" + made + "' || '.db' AS o",
  };
  for (const std::string& attach : forms) {
    SCOPED_TRACE(attach);
    EXPECT_TRUE(Query(attach + "; SELECT x FROM o.o").starts_with("ERROR: ")) << Query(attach + "; SELECT x FROM o.o");
    const std::string exec = Exec(db_, {attach, "SELECT x FROM o.o"});
    EXPECT_TRUE(exec.starts_with("ERROR: failed to execute SQL at index 0: ")) << exec;
  }
  // Beside a listed attachment there is no room for one more.
  const std::string other = P("other.db");
  MakeDatabase(other);
  const std::string listed = R"([{"path":")" + other + R"(","alias":"tk"}])";
  EXPECT_EQ(Query("SELECT x FROM tk.o", listed), R"({"columns":["x"],"data":[["secret"]]})");
  EXPECT_TRUE(Query("ATTACH '" + base + "' || '.db' AS o2", listed).starts_with("ERROR: ")) << Query("ATTACH '" + base + "' || '.db' AS o2", listed);
  EXPECT_FALSE(stdfs::exists(made + ".db"));
}

TEST_F(SqliteTest, StatementsEndOnStopAndTimeLimit) {
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";
  auto limited = queryDB({db_, endless, "", std::chrono::milliseconds(50)});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), "interrupted: the statements ran longer than 0.05 seconds");
  auto exec = execDB({db_, {"INSERT INTO t(name) VALUES('kept?')", "CREATE TABLE big AS " + endless},
                      std::chrono::milliseconds(50)});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().text(),
            "failed to execute SQL at index 1: interrupted: the statements ran longer than 0.05 seconds");
  EXPECT_EQ(Query("SELECT count(*) FROM t"), R"j({"columns":["count(*)"],"data":[[0]]})j");

  // A stop request ends a running statement at once.
  for (bool query : {true, false}) {
    SCOPED_TRACE(query ? "sqlite_query" : "sqlite_exec");
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = query ? queryDB({db_, endless}, stop.get_token()) : execDB({db_, {"SELECT * FROM (" + endless + ")"}}, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().ends_with("interrupted: the call was stopped")) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(SqliteTest, HugeValuesAreRefusedNotEncoded) {
  struct Case {
    const char* sql;
    std::string result;
  };
  const Case cases[] = {
      {"SELECT zeroblob(200000000), zeroblob(200000000)", "ERROR: string or blob too big"},
      {"SELECT length(zeroblob(200000000))", "ERROR: string or blob too big"},
      // Under the length limit but over the answer's size: cut before encoding.
      {"SELECT zeroblob(10000000)",
       R"j({"columns":["zeroblob(10000000)"],"data":null,"warning":"结果已截断，因为返回数据长度超过限制（65536字节）"})j"},
      {"SELECT 1, zeroblob(100)",
       R"j({"columns":["1","zeroblob(100)"],"data":[[1,")j" + std::string(132, 'A') + R"(AA=="]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Query(c.sql), c.result);
  }
}

}  // namespace
