/*
 * Exercises the SQLite store: running the schema set-up twice, migrating an older
 * knowledge_sources table, the triggers that keep wiki_index in step with wiki_pages, resetting
 * sources stuck in processing, and the typed accessors on query records. The fixture installs a
 * capturing log sink before opening the database and restores stderr logging afterwards. That way
 * the log lines written by initDatabase and resetStaleProcessing can be matched. Most checks read
 * one value back through a helper that tells an empty result apart from a NULL column.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/gofmt.h"
#include "act/log.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CaptureSink : public act::LogSink {
 public:
  // Appends every write, so the text holds all log output since the last clear.
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    act::SetLogWriter(log_);
    // Opened inside the temp dir; the dereference assumes Open succeeds.
    db_ = *store::DB::Open((dir_ / "knowledge.db").string());
  }
  void TearDown() override { act::SetLogWriter(act::StderrSink()); }

  std::string One(const std::string& sql, const std::string& column) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows || rows->records.empty()) return "<none>";
    return rows->records[0].Has(column) ? rows->records[0].Str(column) : "<null>";
  }

  fakes::TempDir dir_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::shared_ptr<store::DB> db_;
};

TEST_F(StoreTest, SchemaAppliesTwiceAndSecondRunOnlyEnsuresEmbeddings) {
  ASSERT_TRUE(store::initDatabase(*db_));
  EXPECT_THAT(log_->text, HasSubstr("Initializing database with embedded schema.sql ("));
  // Cleared so the checks below see only the second run's lines.
  log_->text.clear();
  ASSERT_TRUE(store::initDatabase(*db_));
  EXPECT_THAT(log_->text, Not(HasSubstr("Migrating database")));
  EXPECT_THAT(log_->text, HasSubstr("Migration completed: wiki_embeddings table ensured\n"));
  // Four triggers after two runs: the second run created no duplicates.
  EXPECT_EQ(One("SELECT count(*) AS n FROM sqlite_master WHERE type='trigger'", "n"), "4");
}

TEST_F(StoreTest, OldDatabaseGainsMissingColumns) {
  // A table lacking original_file_path and retry_count, holding one existing row, stands for a
  // database made before those columns existed.
  ASSERT_TRUE(db_->ExecScript(
      "CREATE TABLE knowledge_sources (id TEXT PRIMARY KEY, type TEXT NOT NULL, source_url TEXT, channel_id TEXT, "
      "title TEXT, content_hash TEXT, raw_file_path TEXT, metadata TEXT, tags TEXT, added_by TEXT, "
      "added_at DATETIME DEFAULT CURRENT_TIMESTAMP, processing_status TEXT DEFAULT 'pending', "
      "processed_at DATETIME, processing_error TEXT);"
      "INSERT INTO knowledge_sources (id, type) VALUES ('old', 'chat');"));
  ASSERT_TRUE(store::initDatabase(*db_));
  EXPECT_THAT(log_->text, HasSubstr("Migration completed: original_file_path column added"));
  EXPECT_THAT(log_->text, HasSubstr("Migration completed: retry_count column added"));
  auto rows = *db_->Query("SELECT retry_count, original_file_path FROM knowledge_sources WHERE id='old'");
  // The existing row takes retry_count 0 and a NULL original_file_path.
  EXPECT_EQ(rows.records[0].Int("retry_count"), 0);
  EXPECT_FALSE(rows.records[0].Has("original_file_path"));
}

TEST_F(StoreTest, TriggersKeepIndexInStep) {
  ASSERT_TRUE(store::initDatabase(*db_));
  // Index row first, with a summary; the page insert refreshes it but keeps the summary.
  ASSERT_TRUE(db_->Exec("INSERT INTO wiki_index (page_id, page_title, page_slug, page_type, summary) "
                        "VALUES ('p1', 'old', 'old', 'topic', 'kept summary')"));
  ASSERT_TRUE(db_->Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path, tags) "
                        "VALUES ('p1', 'entity', 'product', 'Gateway', 'gateway', 'entities/product/g.md', 'a,b')"));
  // The summary from the existing index row survives, while the title and tags come from the page.
  EXPECT_EQ(One("SELECT * FROM wiki_index WHERE page_id='p1'", "summary"), "kept summary");
  EXPECT_EQ(One("SELECT * FROM wiki_index WHERE page_id='p1'", "page_title"), "Gateway");
  EXPECT_EQ(One("SELECT * FROM wiki_index WHERE page_id='p1'", "tags"), "a,b");

  // A page without an index row gets one.
  ASSERT_TRUE(db_->Exec("INSERT INTO wiki_pages (id, page_type, title, slug, file_path) "
                        "VALUES ('p2', 'concept', 'Raft', 'raft', 'concepts/raft.md')"));
  EXPECT_EQ(One("SELECT * FROM wiki_index WHERE page_id='p2'", "page_slug"), "raft");

  ASSERT_TRUE(db_->Exec("UPDATE wiki_pages SET title='Gateway 2', category='person' WHERE id='p1'"));
  EXPECT_EQ(One("SELECT * FROM wiki_index WHERE page_id='p1'", "page_title"), "Gateway 2");
  EXPECT_EQ(One("SELECT * FROM wiki_index WHERE page_id='p1'", "category"), "person");

  ASSERT_TRUE(db_->Exec("INSERT INTO wiki_embeddings (page_id, embedding, model, dimensions) VALUES ('p1', x'00', 'm', 1)"));
  ASSERT_TRUE(db_->Exec("DELETE FROM wiki_pages WHERE id='p1'"));
  // Deleting the page removes its index row.
  EXPECT_EQ(One("SELECT count(*) AS n FROM wiki_index WHERE page_id='p1'", "n"), "0");
  // Foreign keys are declarations only: the embedding row stays.
  EXPECT_EQ(One("SELECT count(*) AS n FROM wiki_embeddings WHERE page_id='p1'", "n"), "1");
}

TEST_F(StoreTest, StaleResetUsesTenMinutes) {
  ASSERT_TRUE(store::initDatabase(*db_));
  const auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  // The bound parameters are time points: processed_at 9, 11 and 30 minutes ago.
  ASSERT_TRUE(db_->Exec("INSERT INTO knowledge_sources (id, type, processing_status, processed_at, retry_count) "
                        "VALUES ('s9', 'chat', 'processing', ?, 2), ('s11', 'chat', 'processing', ?, 2), "
                        "('snull', 'chat', 'processing', NULL, 0), ('done', 'chat', 'completed', ?, 0)",
                        {now - minutes(9), now - minutes(11), now - minutes(30)}));
  store::resetStaleProcessing(*db_);
  // Two rows are reset: s11, older than ten minutes, and snull, which has no processed_at. s9 at
  // nine minutes and the completed row stay as they are.
  EXPECT_THAT(log_->text, HasSubstr("Reset 2 stale sources from 'processing' to 'pending'"));
  EXPECT_EQ(One("SELECT * FROM knowledge_sources WHERE id='s9'", "processing_status"), "processing");
  EXPECT_EQ(One("SELECT * FROM knowledge_sources WHERE id='s11'", "processing_status"), "pending");
  EXPECT_EQ(One("SELECT * FROM knowledge_sources WHERE id='s11'", "processing_error"), "reset from stale processing");
  // retry_count is left as it was, not raised.
  EXPECT_EQ(One("SELECT * FROM knowledge_sources WHERE id='s11'", "retry_count"), "2");
  EXPECT_EQ(One("SELECT * FROM knowledge_sources WHERE id='snull'", "processing_status"), "pending");
  EXPECT_EQ(One("SELECT * FROM knowledge_sources WHERE id='done'", "processing_status"), "completed");

  log_->text.clear();
  store::resetStaleProcessing(*db_);
  // Nothing stale is left, so the second pass logs nothing at all.
  EXPECT_EQ(log_->text, "");
}

TEST_F(StoreTest, RecordAccessors) {
  ASSERT_TRUE(store::initDatabase(*db_));
  ASSERT_TRUE(db_->Exec("INSERT INTO knowledge_sources (id, type, processed_at) VALUES ('a', 'chat', '2024-01-02 03:04:05')"));
  auto rows = *db_->Query(
      "SELECT id, processed_at, processing_error, added_at, 1.5 AS r, '99999999999999999999' AS big, "
      "'-99999999999999999999' AS small, 'x1' AS bad FROM knowledge_sources");
  const store::Record& r = rows.records[0];
  // Str renders a datetime column in UTC with a T separator and a Z suffix. FormatSQLTime turns
  // the parsed time back into the stored form.
  EXPECT_EQ(r.Str("processed_at"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(act::FormatSQLTime(r.Time("processed_at")), "2024-01-02 03:04:05");
  // A NULL column reads as the zero time and as 0.
  EXPECT_EQ(r.Time("processing_error"), act::SystemTime{});
  EXPECT_EQ(r.Int("processing_error"), 0);
  EXPECT_EQ(r.Str("r"), "1.5");
  // Numeric text beyond the int64 range clamps to INT64_MAX or INT64_MIN; text that is not a
  // number reads as 0.
  EXPECT_EQ(r.Int("big"), INT64_MAX);
  EXPECT_EQ(r.Int("small"), INT64_MIN);
  EXPECT_EQ(r.Int("bad"), 0);
  // added_at was filled by its CURRENT_TIMESTAMP default.
  EXPECT_NE(r.Time("added_at"), act::SystemTime{});

  int seen = 0;
  // The callback returns false on its first call and FetchRow stops there, so it ran exactly once.
  store::FetchRow(rows, [&](const store::Record&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

}  // namespace
