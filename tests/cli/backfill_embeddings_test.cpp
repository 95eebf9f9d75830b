// `vela backfill-embeddings` as a process, against the fake model service.
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

using ::testing::HasSubstr;

constexpr const char* kVela = VELA_BINARY;

std::string Config(const fakes::FakeModel& model, const std::string& embedding_model) {
  return "lib_dir: lib\nsystem_prompt: x\nopenai:\n  base_url: " + model.BaseURL() +
         "/chat/completions\n  api_key: k\nembedding:\n  model: \"" + embedding_model + "\"\n  dimensions: 16\n";
}

TEST(BackfillEmbeddings, EmbedsEveryPageLackingAVectorOldestFirst) {
  fakes::TempDir dir;
  fakes::FakeModel model;
  model.OnEmbeddings([](const fakes::RecordedRequest& r) { return fakes::HashEmbeddingsReply(r); });
  dir.Write("config.yaml", Config(model, "fake-embed"));
  const auto db_path = dir / "data/knowledge-base/knowledge.db";
  std::filesystem::create_directories(db_path.parent_path());
  dir.Write("data/knowledge-base/concepts/net/vlan.md", "VLAN 把一个交换机划分成多个广播域。");
  {
    auto db = *store::DB::Open(db_path.string());
    ASSERT_TRUE(store::initDatabase(*db));
    ASSERT_TRUE(db->ExecScript(
        "INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path, created_at) VALUES "
        "('w2', 'concept', 'net', 'VLAN', 'vlan', 'concepts/net/vlan.md', '2024-01-02 00:00:00'),"
        "('w1', 'topic', 'x', 'Old page', 'old', '', '2024-01-01 00:00:00'),"
        "('w3', 'entity', 'product', 'Gateway', 'gw', 'entities/product/gw.md', '2024-01-03 00:00:00');"
        // A vector of a model no longer configured does not count.
        "INSERT INTO wiki_embeddings (page_id, embedding, model, dimensions) VALUES ('w3', x'0000803F', 'old', 1);"));
  }

  auto r = fakes::Run({kVela, "-c", "config.yaml", "backfill-embeddings"}, dir.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = fakes::TempDir::Read(dir / "logs/log");
  EXPECT_THAT(log, HasSubstr("Loading config from: " + (dir / "config.yaml").string()));
  EXPECT_THAT(log, HasSubstr("Database opened: " + db_path.string()));
  EXPECT_THAT(log, HasSubstr("找到 3 个页面需要生成向量嵌入"));
  EXPECT_THAT(log, HasSubstr("[1/3] 正在处理: w1 (Old page)"));
  EXPECT_THAT(log, HasSubstr("[2/3] 正在处理: w2 (VLAN)"));
  EXPECT_THAT(log, HasSubstr("[3/3] 正在处理: w3 (Gateway)"));
  EXPECT_THAT(log, HasSubstr("向量嵌入生成完成，共处理 3 个页面"));
  // Not a terminal: no progress bar.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\r")));
  ASSERT_EQ(model.RequestCount(), 3u);
  EXPECT_EQ(model.Requests()[0].path, "/v1/embeddings");
  EXPECT_EQ(model.Requests()[1].json["input"], "VLAN\n\nVLAN 把一个交换机划分成多个广播域。");
  {
    auto db = *store::DB::Open(db_path.string());
    auto rows = db->Query("SELECT page_id, model, dimensions, length(embedding) AS n FROM wiki_embeddings ORDER BY page_id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->records.size(), 3u);
    for (const store::Record& rec : rows->records) {
      SCOPED_TRACE(rec.Str("page_id"));
      EXPECT_EQ(rec.Str("model"), "fake-embed");
      EXPECT_EQ(rec.Int("dimensions"), 16);
      EXPECT_EQ(rec.Int("n"), 64);
    }
  }

  // Nothing left to do.
  auto again = fakes::Run({kVela, "-c", "config.yaml", "backfill-embeddings"}, dir.path().string());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(fakes::TempDir::Read(dir / "logs/log"), HasSubstr("所有页面已生成向量嵌入，无需处理"));
  EXPECT_EQ(model.RequestCount(), 3u);
}

TEST(BackfillEmbeddings, FailsWithoutAModelBeforeOpeningTheDatabase) {
  fakes::TempDir dir;
  fakes::FakeModel model;
  dir.Write("config.yaml", Config(model, "") + "database:\n  path: kb.db\n");
  auto r = fakes::Run({kVela, "-c", "config.yaml", "backfill-embeddings"}, dir.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: embedding 未配置（model 为空），请在配置文件中设置 embedding.model"));
  EXPECT_FALSE(std::filesystem::exists(dir / "kb.db"));
}

}  // namespace
