// A temporary knowledge store with the schema applied, a fake model service,
// a configuration pointing at both, and the log captured.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "act/log.h"
#include "config/config.h"
#include "embedding/embedding.h"
#include "fakes/fake_model.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace embedding_test {

// The log captured, with a count of the entries' occurrences of a text.
class CaptureSink : public fakes::LogCapture {
 public:
  std::size_t Count(const std::string& part) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(part); pos != std::string::npos; pos = t.find(part, pos + part.size())) ++n;
    return n;
  }
};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    act::SetLogWriter(log_);
    cfg_.WikiRoot = dir_.path().string();
    cfg_.Database.Path = (dir_ / "knowledge.db").string();
    cfg_.OpenAI.BaseURL = model_.BaseURL();
    cfg_.OpenAI.APIKey = "test-key";
    cfg_.Embedding.Model = "fake-embed";
    cfg_.Embedding.ScoreWeight = 0.7;
    db_ = *store::DB::Open(cfg_.Database.Path);
    // Commits without waiting for the disk: the tests write many rows.
    ASSERT_TRUE(db_->ExecScript("PRAGMA synchronous=OFF"));
    ASSERT_TRUE(store::initDatabase(*db_));
  }
  void TearDown() override { act::SetLogWriter(act::StderrSink()); }

  embedding::EmbeddingOptions FastOptions() const {
    embedding::EmbeddingOptions o;
    o.retry_unit = std::chrono::milliseconds(5);
    o.request_timeout = std::chrono::seconds(10);
    return o;
  }

  // A page row (the triggers add its index row) with a summary.
  void AddPage(const std::string& id, const std::string& title, const std::string& summary = "",
               const std::string& file_path = "", const std::string& category = "tech") {
    ASSERT_TRUE(db_->Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) "
                          "VALUES (?, 'concept', ?, ?, ?, ?)",
                          {id, category, title, "slug-" + id, file_path}));
    ASSERT_TRUE(db_->Exec("UPDATE wiki_index SET summary = ? WHERE page_id = ?", {summary, id}));
  }

  void AddVector(const std::string& id, const std::vector<float>& v, const std::string& model = "fake-embed") {
    ASSERT_TRUE(db_->Exec(
        "INSERT OR REPLACE INTO wiki_embeddings (page_id, embedding, model, dimensions) VALUES (?, ?, ?, ?)",
        {id, store::Blob{embedding::EncodeEmbedding(v)}, model, static_cast<std::int64_t>(v.size())}));
  }

  fakes::TempDir dir_;
  fakes::FakeModel model_;
  config::Config cfg_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
};

}  // namespace embedding_test
