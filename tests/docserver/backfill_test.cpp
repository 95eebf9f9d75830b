// backfill-doc-links: the rules as functions, and the command run by the real
// binary on a real database file.
#include "docserver/backfill.h"

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/process.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Backfill, ModelNumberAndTitleSimilarity) {
  struct Model {
    const char* title;
    const char* want;
  };
  const Model models[] = {
      {"智能网关 GW300 Pro", "GW300"},
      {"智能门锁", ""},
      {"AB12 CD34", "AB12"},  // the first of equally long tokens
      {"型号X-1000a", "1000a"},
  };
  for (const Model& m : models) {
    SCOPED_TRACE(m.title);
    EXPECT_EQ(docserver::modelNumber(m.title), m.want);
  }

  struct Similar {
    const char* a;
    const char* b;
    double want;
  };
  const Similar cases[] = {
      {"智能门锁说明书", "智能门锁", 2.0 * 3 / (6 + 3)},
      {"门", "智能门锁", 0},
      {"", "智能门锁", 0},
      {"aaa", "aa", 2.0 * 1 / (2 + 1)},  // repeats count, but only as often as both have them
      {"abab", "abab", 1},
      {"AB", "ab", 0},  // no case folding
      {"ab ", "ab", 2.0 * 1 / (2 + 1)},  // no trimming
  };
  for (const Similar& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_DOUBLE_EQ(docserver::titleSimilarity(c.a, c.b), c.want);
  }
}

// A service directory with a configuration that logs to standard error and
// a database with the schema applied.
class BackfillCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("config.yaml",
               "lib_dir: lib\nsystem_prompt: x\nlogging:\n  path: \"\"\nwiki_root: wiki\ndatabase:\n  path: wiki/k.db\n");
    fs::create_directories(dir_ / "wiki");
    auto opened = store::DB::Open((dir_ / "wiki/k.db").string());
    ASSERT_TRUE(opened);
    db_ = *opened;
    ASSERT_TRUE(store::initDatabase(*db_));
  }

  void Exec(const std::string& sql, const std::vector<store::Value>& args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Page(const std::string& id, const std::string& title, const std::string& category = "product") {
    Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) VALUES (?, 'entity', ?, ?, ?, ?)",
         {id, category, title, id, "entities/" + id + ".md"});
  }
  void Source(const std::string& id, const std::string& title, const std::string& type = "chat",
              const std::string& raw = "", const std::string& original = "") {
    Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path, original_file_path) VALUES (?, ?, ?, ?, ?)",
         {id, type, title, raw, original});
  }

  std::set<std::pair<std::string, std::string>> Links() {
    std::set<std::pair<std::string, std::string>> out;
    auto rows = db_->Query("SELECT source_id, page_id FROM knowledge_doc_links");
    EXPECT_TRUE(rows);
    for (const auto& r : rows->records) out.insert({r.Str("source_id"), r.Str("page_id")});
    return out;
  }
  std::string Original(const std::string& id) {
    auto rows = db_->Query("SELECT original_file_path FROM knowledge_sources WHERE id = ?", {id});
    return rows && !rows->records.empty() ? rows->records[0].Str("original_file_path") : "?";
  }

  fakes::RunResult Backfill() { return fakes::Run({VELA_BINARY, "-c", "config.yaml", "backfill-doc-links"}, dir_.path().string()); }

  fakes::TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

TEST_F(BackfillCommand, LinksProductsByModelNumberAndSimilarityOnce) {
  Page("p-gw", "智能网关 GW300 Pro");
  Page("p-lock", "智能门锁");
  Page("p-person", "GW300 的作者", "person");  // not a product
  Source("s1", "GW300 安装手册", "document");
  Source("s2", "gw300 手册");
  Source("s3", "智能门锁说明书");
  Source("s4", "门");
  Source("s5", "Pro 系列介绍");

  fakes::RunResult first = Backfill();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::set<std::pair<std::string, std::string>> want = {{"s1", "p-gw"}, {"s3", "p-lock"}};
  EXPECT_EQ(Links(), want);
  for (const char* line : {
           "Loading config from: ",
           "Database opened: ",
           "找到 2 个产品页面",
           "找到 5 个知识源",
           "产品 [智能网关 GW300 Pro] 最长型号: GW300",
           "  新增关联: [GW300 安装手册] → [智能网关 GW300 Pro]",
           "  相似度 [智能门锁说明书] ↔ [智能门锁]: 0.67",
           "  相似度 [门] ↔ [智能门锁]: 0.00",
           "  新增关联: [智能门锁说明书] → [智能门锁]",
           "补关联完成，共新增 2 条关联记录",
           "开始补填原始文件路径...",
       }) {
    EXPECT_THAT(first.err, HasSubstr(line));
  }
  // Standard error is no terminal here: no progress bar.
  EXPECT_THAT(first.err, Not(HasSubstr("补关联 [")));

  fakes::RunResult second = Backfill();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(Links(), want);
  EXPECT_THAT(second.err, HasSubstr("  关联已存在: [GW300 安装手册] → [智能网关 GW300 Pro]"));
  EXPECT_THAT(second.err, HasSubstr("  关联已存在: [智能门锁说明书] → [智能门锁]"));
  EXPECT_THAT(second.err, HasSubstr("补关联完成，共新增 0 条关联记录"));
}

TEST_F(BackfillCommand, FillsOriginalPathsFromRawDirectories) {
  Page("p-gw", "智能网关 GW300 Pro");
  dir_.Write("wiki/raw/document/d1/manual.md", "# m");
  dir_.Write("wiki/raw/document/d1/manual.PDF", "%PDF");
  dir_.Write("wiki/raw/document/d1/a-sub/x.pdf", "%PDF");  // directories do not count
  dir_.Write("wiki/raw/document/d2/notes.md", "# n");
  dir_.Write("wiki/raw/document/d2/more.MD", "# n");
  dir_.Write("wiki/raw/document/d4/other.pdf", "%PDF");
  Source("d1", "说明书", "document", "raw/document/d1/manual.md");
  Source("d2", "笔记", "document", "raw/document/d2/notes.md");
  Source("d3", "丢失", "document", "raw/document/d3/gone.md");
  Source("d4", "已有", "document", "raw/document/d4/other.md", "raw/document/d4/kept.docx");
  Source("c1", "聊天", "chat", "raw/chat/c1.md");

  fakes::RunResult r = Backfill();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Original("d1"), "raw/document/d1/manual.PDF");
  EXPECT_EQ(Original("d2"), "");
  EXPECT_EQ(Original("d3"), "");
  EXPECT_EQ(Original("d4"), "raw/document/d4/kept.docx");
  EXPECT_EQ(Original("c1"), "");
  EXPECT_THAT(r.err, HasSubstr("  补填: [d1] → raw/document/d1/manual.PDF"));
  EXPECT_THAT(r.err, HasSubstr("  读取目录失败 [raw/document/d3]: "));
  EXPECT_THAT(r.err, HasSubstr("补填原始文件路径完成，共更新 1 条记录"));

  // Nothing left to fill the next time.
  Exec("UPDATE knowledge_sources SET original_file_path = 'x' WHERE id IN ('d2', 'd3')");
  EXPECT_THAT(Backfill().err, HasSubstr("所有文档均已设置原始文件路径"));
}

TEST_F(BackfillCommand, WithoutProductPagesNothingRuns) {
  Page("p-person", "GW300 的作者", "person");
  dir_.Write("wiki/raw/document/d1/manual.pdf", "%PDF");
  Source("d1", "GW300 说明书", "document", "raw/document/d1/manual.md");
  fakes::RunResult r = Backfill();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("未找到产品页面，无需补关联"));
  EXPECT_THAT(r.err, Not(HasSubstr("开始补填原始文件路径")));
  EXPECT_EQ(Original("d1"), "");
  EXPECT_TRUE(Links().empty());
}

TEST_F(BackfillCommand, AListQueryFailureEndsTheCommand) {
  Exec("DROP TABLE wiki_pages");
  fakes::RunResult r = Backfill();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: 查询产品页面失败: "));
  EXPECT_THAT(r.err, HasSubstr("no such table: wiki_pages"));
}

}  // namespace
