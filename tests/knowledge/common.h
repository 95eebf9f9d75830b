// Shared pieces of the knowledge tests: a wiki root with an initialised
// store, a configuration pointing at it, and a log capture.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "act/log.h"
#include "config/config.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace knowledge_test {

using namespace std::chrono_literals;

// The fakes' capture with counting and waiting.
class LogCapture : public fakes::LogCapture {
 public:
  bool Has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  std::size_t Count(std::string_view needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  bool WaitFor(std::string_view needle, std::size_t n = 1, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count(needle) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// A wiki root under a temporary directory with the schema applied; the log
// goes to `log` while the fixture lives.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<LogCapture>();
    act::SetLogWriter(log);
    cfg.WikiRoot = (dir / "wiki").string();
    std::filesystem::create_directories(cfg.WikiRoot);
    cfg.Database.Path = cfg.WikiRoot + "/knowledge.db";
    cfg.OpenAI.APIKey = "k";
    cfg.OpenAI.Model = "m";
    cfg.KnowledgePrompt = "你是知识库管理员。";
    cfg.DocServerBaseURL = "http://docs.example:8080/";
    auto opened = store::DB::Open(cfg.Database.Path);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    ASSERT_TRUE(store::initDatabase(*db));
  }
  void TearDown() override { act::SetLogWriter(act::StderrSink()); }

  void Exec(const std::string& sql, const std::vector<store::Value>& args = {}) {
    auto r = db->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // A page row (the triggers add its index row) and optionally a summary.
  void AddPage(const std::string& id, const std::string& type, const std::string& category, const std::string& title,
               const std::string& slug, const std::string& file, const std::string& summary = "",
               const std::string& tags = "", const std::string& updated = "2025-01-01 00:00:00") {
    Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path, tags, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         {id, type, category, title, slug, file, tags, updated});
    if (!summary.empty()) Exec("UPDATE wiki_index SET summary = ? WHERE page_id = ?", {summary, id});
  }
  std::string Status(const std::string& id) {
    auto r = db->Query("SELECT processing_status FROM knowledge_sources WHERE id = ?", {id});
    if (!r || r->records.empty()) return "";
    return r->records.front().Str("processing_status");
  }

  fakes::TempDir dir;
  config::Config cfg;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<LogCapture> log;
};

}  // namespace knowledge_test
