/*
 * Builds or upgrades the knowledge database. initDatabase runs the schema script compiled into the
 * binary, then runMigrations. runMigrations reads the columns of knowledge_sources, adds whichever
 * of the two later columns is missing, and then ensures the wiki_embeddings table exists, so
 * running it again on a database that is already up to date changes nothing. resetStaleProcessing
 * stands apart from both: it logs its failure instead of returning it.
 */
#include "store/schema.h"

#include "act/assert.h"
#include "act/log.h"
#include "store/embedded.h"

namespace store {

std::string_view EmbeddedSchemaSQL() { return embedded::kSchemaSQL; }
std::string_view EmbeddedSchemaReference() { return embedded::kDbSchemaMD; }

act::Status initDatabase(DB& db) {
  const std::string_view schema = EmbeddedSchemaSQL();
  // An empty script stops initialisation before any SQL runs.
  if (schema.empty()) return act::Fail(act::Errorf("failed to read embedded schema.sql: {}", act::Error("empty")));
  act::Log("Initializing database with embedded schema.sql ({} bytes)", schema.size());
  // The script must run first because the migrations query knowledge_sources and so need the table
  // to exist.
  if (auto st = db.ExecScript(std::string(schema)); !st) {
    return act::Fail(act::Errorf("failed to execute schema: {}", st.error()));
  }
  if (auto st = runMigrations(db); !st) return act::Fail(act::Errorf("failed to run migrations: {}", st.error()));
  return {};
}

act::Status runMigrations(DB& db) {
  // act::Catch turns the first act::Raise below into the returned failure, so the steps after it
  // are skipped.
  return act::Catch([&] {
    auto info = db.Query("PRAGMA table_info(knowledge_sources)");
    if (!info) act::Raise(act::Errorf("查询表结构失败: {}", info.error()));
    bool has_original = false;
    bool has_retry = false;
    // Each row of table_info describes one column, and its "name" field is checked against the two
    // columns that later versions add.
    FetchRow(*info, [&](const Record& r) {
      has_original = has_original || r.Str("name") == "original_file_path";
      has_retry = has_retry || r.Str("name") == "retry_count";
      return true;
    });
    if (!has_original) {
      act::Log("Migrating database: adding original_file_path column to knowledge_sources");
      auto r = db.Exec("ALTER TABLE knowledge_sources ADD COLUMN original_file_path TEXT");
      if (!r) act::Raise(act::Errorf("添加 original_file_path 字段失败: {}", r.error()));
      act::Log("Migration completed: original_file_path column added");
    }
    if (!has_retry) {
      act::Log("Migrating database: adding retry_count column to knowledge_sources");
      auto r = db.Exec("ALTER TABLE knowledge_sources ADD COLUMN retry_count INTEGER DEFAULT 0");
      if (!r) act::Raise(act::Errorf("添加 retry_count 字段失败: {}", r.error()));
      act::Log("Migration completed: retry_count column added");
    }
    // IF NOT EXISTS keeps this step harmless when the schema script or an earlier run already
    // created the table.
    auto r = db.Exec(R"(CREATE TABLE IF NOT EXISTS wiki_embeddings (
    page_id TEXT PRIMARY KEY REFERENCES wiki_pages(id) ON DELETE CASCADE,
    embedding BLOB NOT NULL,
    model TEXT NOT NULL,
    dimensions INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))");
    if (!r) act::Raise(act::Errorf("创建 wiki_embeddings 表失败: {}", r.error()));
    act::Log("Migration completed: wiki_embeddings table ensured");
  });
}

void resetStaleProcessing(DB& db) {
  // Only rows still marked 'processing' change: those with no processed_at, or with one older than
  // ten minutes by SQLite's clock, go back to 'pending' with a note in processing_error.
  auto r = db.Exec(
      "UPDATE knowledge_sources SET processing_status = 'pending', processing_error = 'reset from stale processing' "
      "WHERE processing_status = 'processing' AND (processed_at IS NULL OR processed_at < datetime('now', '-10 minutes'))");
  if (!r) {
    act::Log("Failed to reset stale processing sources: {}", r.error());
    return;
  }
  // Logs only when something was actually reset, so a normal start stays quiet.
  if (r->rows_affected > 0) act::Log("Reset {} stale sources from 'processing' to 'pending'", r->rows_affected);
}

}  // namespace store
