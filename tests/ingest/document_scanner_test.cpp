#include "ingest/document_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/gofmt.h"
#include "fakes/process.h"
#include "ingest_env.h"

namespace {

using namespace ingest_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string IdOf(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return ingest::sourceID("doc", ingest::ModTime::Of(info));
}

TEST(DocumentScanner, NoDirectoryConfiguredStartsNothing) {
  IngestEnv env;
  env.cfg.DocumentScanDir = "";
  ingest::DocumentScanner scanner(env.cfg, env.db);
  scanner.Start();
  scanner.Stop();
  EXPECT_EQ(env.log->Count("Document scan directory not configured, skipping document scanner\n"), 1u);
  EXPECT_FALSE(env.log->Has("Starting document scan..."));
  EXPECT_EQ(env.log->Count("Document scanner stopped\n"), 1u);
}

TEST(DocumentScanner, OnePassFilesRegistersAndLeavesTheRest) {
  IngestEnv env;
  const fs::path drop = env.cfg.DocumentScanDir;
  env.dir.Write("drop/notes.md", "# Notes\n\nPump P100 runs at 120 l/min.\n");
  fs::copy_file(kFixtures / "sample.docx", drop / "Manual.DOCX");
  fs::copy_file(kFixtures / "sample.pdf", drop / "guide.pdf");
  env.dir.Write("drop/readme.txt", "left alone");
  env.dir.Write("drop/sub/inner.md", "# not entered");
  env.dir.Write("drop/dup.md", "same bytes as a git source");
  env.dir.Write("host/secret.md", "private key");
  fs::create_symlink(env.dir / "host/secret.md", drop / "link.md");
  ASSERT_EQ(::mkfifo((drop / "pipe.pdf").c_str(), 0644), 0);
  auto dup_hash = ingest::calculateFileHash((drop / "dup.md").string());
  ASSERT_TRUE(dup_hash);
  ASSERT_TRUE(env.db->Exec("INSERT INTO knowledge_sources (id, type, content_hash) VALUES ('git-1', 'git', ?)",
                           {*dup_hash}));
  // Files written in one clock tick share their id; these two get times of
  // their own.
  const struct timespec notes_time[2] = {{1700000001, 5}, {1700000001, 5}};
  const struct timespec manual_time[2] = {{1700000002, 2007}, {1700000002, 2007}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (drop / "notes.md").c_str(), notes_time, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (drop / "Manual.DOCX").c_str(), manual_time, 0), 0);
  const std::string notes_id = IdOf(drop / "notes.md");
  const std::string manual_id = IdOf(drop / "Manual.DOCX");
  ASSERT_EQ(notes_id, "doc-17000000015");
  ASSERT_EQ(manual_id, "doc-17000000027");
  auto notes_hash = ingest::calculateFileHash((drop / "notes.md").string());
  struct stat notes_info {};
  ASSERT_EQ(::stat((drop / "notes.md").c_str(), &notes_info), 0);

  ingest::DocumentScanner scanner(env.cfg, env.db);
  scanner.scan();

  // What stays in the drop directory: other types, sub-directories, the link
  // and the FIFO.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(drop)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"readme.txt", "sub", "link.md", "pipe.pdf"}));
  EXPECT_TRUE(fs::exists(drop / "sub/inner.md"));
  EXPECT_EQ(fakes::TempDir::Read(env.dir / "host/secret.md"), "private key");

  struct Want {
    std::string title, raw, original, content_has, file_starts;
  };
  const std::map<std::string, Want> want = {
      {"notes", {"notes", "raw/document/" + notes_id + "/notes.md", "", "Pump P100 runs at 120 l/min.",
                 "---\ntitle: notes\nsource: document\nconverted_at: "}},
      {"Manual.DOCX", {"Manual.DOCX", "raw/document/" + manual_id + "/Manual.DOCX.md",
                       "raw/document/" + manual_id + "/Manual.DOCX", "# Pump Manual",
                       "---\ntitle: Manual.DOCX\nsource: document\n"}},
      {"guide", {"guide", "", "", "Vela Field Guide", "---\ntitle: guide\nsource: document\n"}},
  };
  auto rows = env.Rows("SELECT * FROM knowledge_sources WHERE type = 'document' ORDER BY title");
  ASSERT_EQ(rows.size(), 3u) << env.log->text();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Str("title"));
    const Want& w = want.at(row.Str("title"));
    if (!w.raw.empty()) {
      EXPECT_EQ(row.Str("raw_file_path"), w.raw);
      EXPECT_EQ(row.Str("original_file_path"), w.original);
    }
    EXPECT_EQ(row.Str("added_by"), "knowledge-agent");
    EXPECT_EQ(row.Str("processing_status"), "pending");
    EXPECT_EQ(row.Str("tags"), "");
    std::string markdown = fakes::TempDir::Read(env.Wiki(row.Str("raw_file_path")));
    EXPECT_THAT(markdown, StartsWith(w.file_starts));
    EXPECT_THAT(markdown, HasSubstr(w.content_has));
    if (!row.Str("original_file_path").empty()) {
      EXPECT_TRUE(fs::exists(env.Wiki(row.Str("original_file_path"))));
    }
  }
  auto notes = env.Rows("SELECT * FROM knowledge_sources WHERE title = 'notes'").at(0);
  EXPECT_EQ(notes.Str("id"), notes_id);
  EXPECT_EQ(notes.Str("content_hash"), *notes_hash);
  EXPECT_EQ(notes.Time("added_at"), std::chrono::time_point_cast<std::chrono::seconds>(
                                        ingest::ModTime::Of(notes_info).point()));
  // A Markdown drop leaves no copy: the raw directory holds the one file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(env.Wiki("raw/document/" + notes_id))) ++files;
  EXPECT_EQ(files, 1u);
  // The guide's PDF original sits beside its Markdown.
  auto guide = env.Rows("SELECT * FROM knowledge_sources WHERE title = 'guide'").at(0);
  EXPECT_EQ(guide.Str("original_file_path"), "raw/document/" + guide.Str("id") + "/guide.pdf");
  EXPECT_EQ(guide.Str("raw_file_path"), "raw/document/" + guide.Str("id") + "/guide.md");

  // The duplicate went, without a row.
  EXPECT_EQ(env.Count(), 4);
  EXPECT_TRUE(env.log->Has("File already processed, skipping: dup.md\n"));
  EXPECT_TRUE(env.log->Has("Skipping symbolic link: link.md\n"));
  EXPECT_TRUE(env.log->Has("Skipping special file: pipe.pdf\n"));
  EXPECT_TRUE(env.log->Has("Processing new document: Manual.DOCX\n"));
  EXPECT_TRUE(env.log->Has("Document source added to queue: " + notes_id + " (notes)\n"));
  EXPECT_TRUE(env.log->Has("Source file removed from scan directory: " + (drop / "guide.pdf").string() + "\n"));
  EXPECT_TRUE(env.log->Has("Document scan completed\n"));
}

TEST(DocumentScanner, FailingPdfStaysAndIsRetriedWithTheSameId) {
  IngestEnv env;
  const fs::path drop = env.cfg.DocumentScanDir;
  fs::create_directories(drop);
  fs::copy_file(kFixtures / "corrupt.pdf", drop / "broken.pdf");
  const std::string id = IdOf(drop / "broken.pdf");
  ingest::DocumentScanner scanner(env.cfg, env.db);
  scanner.scan();
  scanner.scan();
  EXPECT_TRUE(fs::exists(drop / "broken.pdf"));
  EXPECT_EQ(env.Count(), 0);
  EXPECT_EQ(env.log->Count("Failed to convert document to markdown: conversion failed: "), 2u) << env.log->text();
  // Both passes used the one directory; the copy lies there.
  EXPECT_EQ(env.log->Count("Original document saved to: " + env.Wiki("raw/document/" + id + "/broken.pdf").string()),
            2u);
  EXPECT_FALSE(fs::exists(env.Wiki("raw/document/" + id + "-2")));
}

TEST(DocumentScanner, ManyFilesWithOneModificationTimeAllRegistered) {
  IngestEnv env;
  const fs::path drop = env.cfg.DocumentScanDir;
  const int n = 300;
  const struct timespec when[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  for (int i = 0; i < n; ++i) {
    fs::path file = env.dir.Write(fmt::format("drop/note{:03}.md", i), fmt::format("note number {}\n", i));
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
  }
  ingest::DocumentScanner scanner(env.cfg, env.db);
  scanner.scan();
  auto rows = env.Rows("SELECT id, title, raw_file_path FROM knowledge_sources");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n)) << env.log->text().substr(0, 4000);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row.Str("id"));
    int number = std::stoi(row.Str("title").substr(4));
    EXPECT_THAT(fakes::TempDir::Read(env.Wiki(row.Str("raw_file_path"))),
                HasSubstr(fmt::format("\n\nnote number {}\n", number)));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(ids.contains("doc-1700000000789"));
  EXPECT_TRUE(ids.contains("doc-1700000000789-300"));
  EXPECT_TRUE(fs::is_empty(drop));
}

TEST(DocumentScanner, StartPassesAtOnceThenOnEveryTick) {
  IngestEnv env;
  env.dir.Write("drop/first.md", "first");
  ingest::DocumentScanner scanner(env.cfg, env.db, {.interval = 20ms});
  scanner.Start();
  EXPECT_TRUE(fakes::WaitFor([&] { return env.Count("title = 'first'") == 1; }));
  env.dir.Write("drop/second.md", "second");
  EXPECT_TRUE(fakes::WaitFor([&] { return env.Count("title = 'second'") == 1; }));
  scanner.Stop();
  EXPECT_TRUE(env.log->Has("Document scanner started with interval 20ms, scanning directory: " +
                           env.cfg.DocumentScanDir + "\n"));
  EXPECT_EQ(env.log->Count("Document scanner stopping\n"), 1u);
  EXPECT_EQ(env.log->Count("Document scanner stopped\n"), 1u);
  // After Stop, nothing scans any more.
  env.dir.Write("drop/third.md", "third");
  std::size_t passes = env.log->Count("Starting document scan...");
  EXPECT_FALSE(fakes::WaitFor([&] { return env.log->Count("Starting document scan...") > passes; }, 100ms));
}

}  // namespace
