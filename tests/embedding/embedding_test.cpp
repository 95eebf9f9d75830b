// The embedding service against the fake model service over real HTTP, and
// the hybrid search over a real SQLite file.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "embedding/embedding.h"
#include "fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using embedding_test::Store;

// Exercises EmbeddingService on its own. It checks where requests are sent and what their bodies
// hold, the retries and error texts, how a returned vector is fitted to the configured length, the
// float blob format, cosine similarity, keyword scoring, upserting a vector, and the hybrid search
// that blends similarity with keyword score. Replies queued with PushEmbeddings are used by the
// requests in order, and each test reads what the fake recorded. Several tests change cfg_ after
// the service is built, and the change still takes effect on the next call.
class Service : public Store {};

TEST_F(Service, PostsToTheEmbeddingsEndpointDerivedFromTheBaseURL) {
  struct Case {
    std::string suffix;  // appended to http://127.0.0.1:<port>
    std::string path;    // where the request lands
  };
  // The rule the cases show: a trailing "/chat/completions" and any trailing slashes are dropped,
  // then "/embeddings" is appended. An empty suffix therefore posts to "/embeddings".
  const Case cases[] = {
      {"/v1", "/v1/embeddings"},
      {"/v1/", "/v1/embeddings"},
      {"/v1/chat/completions", "/v1/embeddings"},
      {"/v1/chat/completions//", "/v1/embeddings"},
      {"/api/chat/completions/", "/api/embeddings"},
      {"", "/embeddings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    cfg_.OpenAI.BaseURL = "http://127.0.0.1:" + std::to_string(model_.Port()) + c.suffix;
    embedding::EmbeddingService service(cfg_, db_, FastOptions());
    // Counting from here checks that each case sends exactly one request.
    const std::size_t before = model_.RequestCount();
    model_.PushEmbeddings(fakes::ModelReply::Embeddings({{0.5f, 0.25f}}));
    auto v = service.GenerateEmbedding("hello");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_THAT(*v, ElementsAre(0.5f, 0.25f));
    ASSERT_EQ(model_.RequestCount(), before + 1);
    const fakes::RecordedRequest r = model_.Requests().back();
    EXPECT_EQ(r.path, c.path);
    // The key comes from the fixture's APIKey.
    EXPECT_EQ(r.headers.at("Authorization"), "Bearer test-key");
    EXPECT_THAT(r.headers.at("Content-Type"), HasSubstr("application/json"));
  }
}

TEST_F(Service, RequestBodyKeepsKeyOrderAndLeavesOutZeroDimensions) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  model_.PushEmbeddings(fakes::ModelReply::Embeddings({{1}}));
  ASSERT_TRUE(service.GenerateEmbedding("a<b"));
  // The body is compared as an exact string. Keys appear in the order model, then input. There is
  // no dimensions key while Dimensions is 0, and "<" is sent unescaped.
  EXPECT_EQ(model_.Requests().back().body, R"({"model":"fake-embed","input":"a<b"})");

  // This is set after the service was built and still reaches the next body.
  cfg_.Embedding.Dimensions = 2;
  model_.PushEmbeddings(fakes::ModelReply::Embeddings({{1, 2}}));
  ASSERT_TRUE(service.GenerateEmbedding("x"));
  EXPECT_EQ(model_.Requests().back().body, R"({"model":"fake-embed","input":"x","dimensions":2})");

  // Long texts are cut to 30000 code points (not bytes).
  std::string long_text;
  // "字" is three bytes in UTF-8. Of 30010 characters, 30000 are kept, which is 90000 bytes.
  for (int i = 0; i < 30010; ++i) long_text += "字";
  model_.PushEmbeddings(fakes::ModelReply::Embeddings({{1, 2}}));
  ASSERT_TRUE(service.GenerateEmbedding(long_text));
  EXPECT_EQ(model_.Requests().back().json["input"].get<std::string>().size(), 30000u * 3);
}

TEST_F(Service, FailuresAndRetries) {
  struct Case {
    const char* name;
    std::vector<fakes::ModelReply> replies;
    std::size_t attempts;
    std::string error;  // empty: success
  };
  using fakes::ModelReply;
  // 400 and 401 fail after one attempt. 429 and 5xx replies are retried for up to three attempts
  // in total, and when all three fail the last error is wrapped. An error record, an empty data
  // list or a body that is not JSON fails at once.
  const Case cases[] = {
      {"400 at once", {ModelReply::Status(400, "bad input")}, 1, "embedding API 返回 400: bad input"},
      {"401 at once", {ModelReply::Status(401, "no key")}, 1, "embedding API 返回 401: no key"},
      {"503 three times",
       {ModelReply::Status(503, "busy"), ModelReply::Status(503, "busy"), ModelReply::Status(503, "busy")},
       3,
       "调用 embedding API 失败（已重试 3 次）: embedding API 返回 503: busy"},
      {"429 then success", {ModelReply::Status(429, "slow down"), ModelReply::Embeddings({{1}})}, 2, ""},
      {"500 twice then success",
       {ModelReply::Status(500, "x"), ModelReply::Status(502, "y"), ModelReply::Embeddings({{1}})},
       3,
       ""},
      {"error record",
       {ModelReply::Json({{"error", {{"message", "model not found"}, {"type", "invalid_request_error"}}}})},
       1,
       "embedding API 错误: model not found (invalid_request_error)"},
      {"empty data", {ModelReply::Json({{"object", "list"}, {"data", nlohmann::json::array()}})}, 1,
       "embedding API 返回空数据"},
      {"not JSON", {ModelReply::Status(200, "<html>", "text/html")}, 1, "解析响应失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    embedding::EmbeddingService service(cfg_, db_, FastOptions());
    for (const auto& r : c.replies) model_.PushEmbeddings(r);
    const std::size_t before = model_.RequestCount();
    auto v = service.GenerateEmbedding("q");
    // The number of attempts is read from the fake, not from the log.
    EXPECT_EQ(model_.RequestCount() - before, c.attempts);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().text();
    } else {
      ASSERT_FALSE(v);
      EXPECT_THAT(v.error().text(), ::testing::StartsWith(c.error));
    }
  }
  // The waits before the second and third attempts double.
  EXPECT_EQ(log_->Count("Embedding API 重试 (2/3)，等待 5ms"), 3u);
  EXPECT_EQ(log_->Count("Embedding API 重试 (3/3)，等待 10ms"), 2u);
  // Only the three 503 replies carry this code. The 429, 500 and 502 replies log their own codes.
  EXPECT_EQ(log_->Count("Embedding API 限流/服务端错误: 503"), 3u);
}

TEST_F(Service, RetryWrapsTheLastErrorAndNetworkFailuresAreRetried) {
  model_.PushEmbeddings(fakes::ModelReply::Status(503, "busy"));
  model_.PushEmbeddings(fakes::ModelReply::Status(503, "busy"));
  model_.PushEmbeddings(fakes::ModelReply::Status(503, "busy"));
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  auto v = service.GenerateEmbedding("q");
  ASSERT_FALSE(v);
  // The wrapper keeps the last attempt's error as its cause.
  ASSERT_NE(v.error().cause(), nullptr);
  EXPECT_EQ(v.error().cause()->text(), "embedding API 返回 503: busy");

  // Nobody listens on port 1: three attempts, each logged as a network error.
  cfg_.OpenAI.BaseURL = "http://127.0.0.1:1/v1";
  // The fixture's model port is not used here, so each attempt fails at the network level.
  embedding::EmbeddingService offline(cfg_, db_, FastOptions());
  auto w = offline.GenerateEmbedding("q");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text(), HasSubstr("调用 embedding API 失败（已重试 3 次）: "));
  EXPECT_EQ(log_->Count("Embedding API 网络错误: "), 3u);

  // A URL that cannot make a request fails at once, without a retry.
  for (const char* base : {"ftp://127.0.0.1/v1", "http://[::1/v1"}) {
    // A bad scheme and a malformed host fail while the request is built. The unchanged count below
    // shows that no attempt reached the network.
    SCOPED_TRACE(base);
    cfg_.OpenAI.BaseURL = base;
    auto bad = offline.GenerateEmbedding("q");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().text(), ::testing::StartsWith("创建请求失败: "));
  }
  EXPECT_EQ(log_->Count("Embedding API 网络错误: "), 3u);

  // An empty model is refused before any request is made.
  cfg_.Embedding.Model.clear();
  auto x = offline.GenerateEmbedding("q");
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().text(), "embedding 未配置（model 为空），无法生成向量");
}

// The vector is fitted to 512 values: 1536 are cut to the first 512, and 256 are padded with
// zeros. Both mismatches log the same wording.
TEST_F(Service, FitsTheVectorToTheConfiguredDimensions) {
  cfg_.Embedding.Dimensions = 512;
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  model_.PushEmbeddings(fakes::ModelReply::Embeddings({std::vector<float>(1536, 0.5f)}));
  auto cut = service.GenerateEmbedding("q");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 512u);

  std::vector<float> shorter(256, 1.0f);
  model_.PushEmbeddings(fakes::ModelReply::Embeddings({shorter}));
  auto filled = service.GenerateEmbedding("q");
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->size(), 512u);
  EXPECT_EQ((*filled)[255], 1.0f);
  for (std::size_t i = 256; i < 512; ++i) ASSERT_EQ((*filled)[i], 0.0f) << i;

  EXPECT_EQ(log_->Count("Embedding 维度不匹配(模型未生效 dimensions 参数): 期望 512, 实际 1536, 将截断"), 1u);
  EXPECT_EQ(log_->Count("Embedding 维度不匹配(模型未生效 dimensions 参数): 期望 512, 实际 256, 将截断"), 1u);
  EXPECT_EQ(log_->Count("Embedding 生成成功: 维度=512, tokens=1"), 2u);
}

TEST(Blob, LittleEndianFloatsAndBadLengths) {
  // 1.0f is 0x3F800000, stored low byte first.
  EXPECT_EQ(embedding::EncodeEmbedding(std::vector<float>{1.0f}), std::string("\x00\x00\x80\x3F", 4));
  const std::vector<float> v{-2.5f, 0.0f, 3.25e-8f, std::numeric_limits<float>::max()};
  EXPECT_EQ(embedding::DecodeEmbedding(embedding::EncodeEmbedding(v)), v);
  EXPECT_TRUE(embedding::DecodeEmbedding("").empty());
  // Five bytes is not a whole number of floats, so decoding gives an empty vector, just as an
  // empty blob does.
  EXPECT_TRUE(embedding::DecodeEmbedding("abcde").empty());
}

TEST(Similarity, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    float want;
  };
  // Mismatched lengths, empty vectors and a zero vector give 0 instead of dividing by zero. In the
  // 0.8 case the dot product is 0.8 and |b| is √(0.64 + 0.36) = 1.
  const Case cases[] = {
      {"different lengths", {1, 0}, {1, 0, 0}, 0},
      {"empty", {}, {}, 0},
      {"zero vector", {0, 0}, {1, 1}, 0},
      {"same direction", {1, 2, 3}, {2, 4, 6}, 1},
      {"opposite", {1, 0}, {-1, 0}, -1},
      {"orthogonal", {1, 0}, {0, 5}, 0},
      {"0.8", {1, 0}, {0.8f, 0.6f}, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(embedding::CosineSimilarity(c.a, c.b), c.want);
  }
}

TEST(KeywordScore, Examples) {
  struct Case {
    const char* query;
    const char* title;
    const char* summary;
    double want;
  };
  // The expected values match scoring each query word 1 when it appears in the title (ignoring
  // case, É included) and 0.5 when it appears only in the summary, then averaging. For example, "a
  // b": 'a' is in "A" and 'b' only in the summary, giving (1 + 0.5) / 2 = 0.75.
  const Case cases[] = {
      {"a b", "A", "b", 0.75},
      {"", "a", "a", 0},
      {"   ", "a", "a", 0},
      {"VLAN 配置", "vlan 划分", "交换机配置说明", 0.75},
      {"交换机配置", "交换机", "交换机配置说明", 0.5},  // no blanks: one word
      {"ÉCOLE", "école normale", "", 1},
      {"x\u3000y", "x", "", 0.5},  // ideographic space parts words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_DOUBLE_EQ(embedding::computeKeywordScore(c.query, c.title, c.summary), c.want);
  }
}

TEST_F(Service, StoreEmbeddingUpsertsAndKeepsCreatedAt) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  AddPage("p1", "Page");
  // This old row has a one-byte blob and a 2020 created_at, and the store must overwrite it in
  // place.
  ASSERT_TRUE(db_->Exec("INSERT INTO wiki_embeddings (page_id, embedding, model, dimensions, created_at, updated_at) "
                        "VALUES ('p1', x'00', 'old', 1, '2020-01-01 00:00:00', '2020-01-01 00:00:00')"));
  ASSERT_TRUE(service.StoreEmbedding("p1", std::vector<float>{1.0f, 2.0f}, "fake-embed"));
  auto rows = db_->Query("SELECT hex(embedding) AS e, model, dimensions, created_at, updated_at FROM wiki_embeddings");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->records.size(), 1u);
  const store::Record& r = rows->records[0];
  // These are 1.0f (0000803F) and 2.0f (00000040), each four bytes, low byte first.
  EXPECT_EQ(r.Str("e"), "0000803F00000040");
  EXPECT_EQ(r.Str("model"), "fake-embed");
  EXPECT_EQ(r.Int("dimensions"), 2);
  // created_at survives the upsert and reads back in this form, while updated_at changes.
  EXPECT_EQ(r.Str("created_at"), "2020-01-01T00:00:00Z");
  EXPECT_NE(r.Str("updated_at"), "2020-01-01T00:00:00Z");

  auto all = service.GetAllEmbeddingsForModel("fake-embed");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_THAT((*all)[0].Embedding, ElementsAre(1.0f, 2.0f));

  ASSERT_TRUE(db_->ExecScript("DROP TABLE wiki_embeddings"));
  auto failed = service.StoreEmbedding("p1", std::vector<float>{1.0f}, "fake-embed");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), ::testing::StartsWith("存储向量失败: "));
}

// Each QueryVector call queues the reply that the next Search consumes to embed its query text.
class Search : public Store {
 protected:
  // The query's vector comes from the fake; pages get chosen vectors.
  void QueryVector(const std::vector<float>& v) { model_.PushEmbeddings(fakes::ModelReply::Embeddings({v})); }
};

TEST_F(Search, BlendsSimilarityWithTheKeywordScore) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  AddPage("p1", "a x", "", "concepts/tech/p1.md");
  AddVector("p1", {0.8f, 0.6f});
  // More similar, but no keyword: ranks below p1 after blending.
  AddPage("p2", "other", "");
  // 0.9² + 0.43588989² = 1, so p2's similarity is 0.9. With ScoreWeight 0.7, p1 gets 0.7·0.8 +
  // 0.3·0.5 = 0.71 and p2 gets 0.7·0.9 + 0.3·0 = 0.63.
  AddVector("p2", {0.9f, 0.43588989f});
  QueryVector({1, 0});
  auto hits = service.Search("a b", 5);
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  const embedding::VectorSearchResult& h = (*hits)[0];
  EXPECT_EQ(h.PageID, "p1");
  EXPECT_FLOAT_EQ(static_cast<float>(h.Score), 0.8f);
  // Of "a" and "b", only "a" is in the title "a x", giving 0.5.
  EXPECT_DOUBLE_EQ(h.KeywordScore, 0.5);
  EXPECT_NEAR(h.FinalScore, 0.71, 1e-6);
  EXPECT_EQ(h.Title, "a x");
  // The category is the default from AddPage, and the slug is "slug-" plus the id.
  EXPECT_EQ(h.Category, "tech");
  EXPECT_EQ(h.Slug, "slug-p1");
  EXPECT_EQ(h.FilePath, "concepts/tech/p1.md");
  EXPECT_EQ((*hits)[1].PageID, "p2");
  EXPECT_NEAR((*hits)[1].FinalScore, 0.63, 1e-6);
}

TEST_F(Search, CutsToTheLimitBeforeReadingDetails) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  // Ten pages; page k has similarity falling with k.
  for (int k = 0; k < 10; ++k) {
    const std::string id = "p" + std::to_string(k);
    AddPage(id, "title " + id);
    const float angle = 0.1f * static_cast<float>(k);
    // These are unit vectors at angle 0.1k, so the similarity to {1, 0} is cos(0.1k), which falls
    // as k grows.
    AddVector(id, {std::cos(angle), std::sin(angle)});
  }
  // The second most similar page has no index row: skipped, and the fourth
  // does not move up into the three.
  ASSERT_TRUE(db_->Exec("DELETE FROM wiki_index WHERE page_id = 'p1'"));
  QueryVector({1, 0});
  auto hits = service.Search("nothing matches", 3);
  ASSERT_TRUE(hits) << hits.error().text();
  std::vector<std::string> ids;
  for (const auto& h : *hits) ids.push_back(h.PageID);
  // The top three by similarity are p0, p1 and p2. p1 is dropped after the cut, leaving two
  // results.
  EXPECT_THAT(ids, ElementsAre("p0", "p2"));

  QueryVector({1, 0});
  // A limit of 0 gives an empty list, not an error.
  auto none = service.Search("x", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Search, SkipsVectorsOfAnotherLengthWithALogLine) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  AddPage("p1", "one");
  AddVector("p1", {1, 0});
  AddPage("p2", "two");
  AddVector("p2", {1, 0, 0});
  AddPage("p3", "three");
  // Only p2's length mismatch is logged. p3 belongs to another model, and "gone" has no page;
  // neither produces a skip line.
  AddVector("p3", {1, 0}, "another-model");  // not of this model: not read at all
  AddVector("gone", {1, 0});                   // its page does not exist
  QueryVector({1, 0});
  auto hits = service.Search("q", 5);
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].PageID, "p1");
  EXPECT_EQ(log_->Count("跳过页面 p2：向量维度(3)与查询向量(2)不一致，可能使用了不同 embedding 模型"), 1u);
  EXPECT_EQ(log_->Count("跳过页面"), 1u);
}

TEST_F(Search, Failures) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  model_.PushEmbeddings(fakes::ModelReply::Status(400, "bad"));
  auto no_query = service.Search("q", 5);
  ASSERT_FALSE(no_query);
  EXPECT_EQ(no_query.error().text(), "生成查询向量失败: embedding API 返回 400: bad");

  // No vectors at all: an empty result, no error.
  QueryVector({1, 0});
  auto empty = service.Search("q", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(db_->ExecScript("DROP TABLE wiki_embeddings"));
  QueryVector({1, 0});
  auto broken = service.Search("q", 5);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), ::testing::StartsWith("获取页面向量失败: "));
}

}  // namespace
