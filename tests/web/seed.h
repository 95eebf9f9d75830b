// A knowledge base to look at: five sources in every state (doc-2 failed
// with "model timed out") and two wiki pages, one of them pointing outside the
// wiki root (<dir>/wiki).
#pragma once

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "store/db.h"

namespace web::testing {

// Uses ASSERT_TRUE, so a failed insert makes it return at once and the calling SetUp stops there.
// Sources go into knowledge_sources, pages into wiki_pages, and two files into dir.
inline void Seed(store::DB& db, const fakes::TempDir& dir) {
  struct Row {
    const char* id;
    const char* type;
    const char* status;
    int retries;
    const char* error;
    const char* added;
  };
  // added_at values are a day apart so ordering by date is unambiguous; git-3 is pending yet keeps
  // retry_count 1 and an old error.
  const Row rows[] = {
      {"src-1", "chat", "completed", 0, nullptr, "2026-01-01 10:00:00"},
      {"doc-2", "document", "failed", 5, "model timed out", "2026-01-02 10:00:00"},
      {"git-3", "git", "pending", 1, "parse error", "2026-01-03 10:00:00"},
      {"doc-4", "document", "processing", 0, nullptr, "2026-01-04 10:00:00"},
      {"doc-5", "document", "completed", 0, nullptr, "2026-01-05 10:00:00"},
  };
  for (const Row& r : rows) {
    std::vector<store::Value> args = {std::string(r.id), std::string(r.type), std::string(r.status),
                                      std::int64_t{r.retries}, std::string(r.added)};
    // A null error is stored as SQL NULL rather than as an empty string.
    args.push_back(r.error ? store::Value(std::string(r.error)) : store::Value(store::Null{}));
    // ?1 is bound twice, as the id and inside the title 'T ' || ?1, so doc-2 gets "T doc-2".
    ASSERT_TRUE(db.Exec("INSERT INTO knowledge_sources (id, type, title, processing_status, retry_count, added_at, "
                          "processing_error) VALUES (?1, ?2, 'T ' || ?1, ?3, ?4, ?5, ?6)",
                          args));
  }
  dir.Write("wiki/entities/product/widget.md", "# Widget\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  // Lies beside the wiki directory, where p2's '../secret.md' leads from the wiki root.
  dir.Write("secret.md", "outside");
  ASSERT_TRUE(db.Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path, updated_at) VALUES "
                        "('p1', 'entity', 'product', 'Widget', 'widget', 'entities/product/widget.md', '2026-01-02 00:00:00'),"
                        "('p2', 'concept', NULL, 'Escape', 'escape', '../secret.md', '2026-01-01 00:00:00')"));
}

}  // namespace web::testing
