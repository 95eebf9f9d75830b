// The in-memory vectors: the same ranking as scoring every stored vector
// exactly, and in step with writes made through other connections.
#include <algorithm>
#include <random>

#include <gmock/gmock.h>

#include "embedding/vector_store.h"
#include "fixture.h"

namespace {

using ::testing::ElementsAre;
using embedding_test::Store;

// Checks the service's in-memory vectors (service.vectors()). TopK must give exactly the ranking
// of a reference that reads every vector of the model from the database and scores it with
// CosineSimilarity. The store must follow inserts, updates and deletes made through other
// connections by means of the change log, without reloading everything, and reload fully when that
// log is pruned, loses a trigger or cannot be installed. stats() reports full_loads, pages and
// byte sizes, and the tests use it to tell incremental updates from full reloads.
class Vectors : public Store {
 protected:
  // What the search would rank without the in-memory vectors: every vector
  // of the model read from the database and scored exactly; equal scores by
  // page id.
  std::vector<embedding::ScoredPage> Reference(embedding::EmbeddingService& service, const std::vector<float>& q,
                                               std::size_t limit) {
    // This reads from the database on every call, so it reflects the latest writes.
    auto all = service.GetAllEmbeddingsForModel(cfg_.Embedding.Model);
    EXPECT_TRUE(all);
    return Reference(*all, q, limit);
  }
  static std::vector<embedding::ScoredPage> Reference(const std::vector<embedding::PageEmbedding>& all,
                                                      const std::vector<float>& q, std::size_t limit) {
    std::vector<embedding::ScoredPage> scored;
    for (const auto& pe : all) {
      // Vectors of another length are left out, as the search does.
      if (pe.Embedding.size() != q.size()) continue;
      scored.push_back({pe.PageID, embedding::CosineSimilarity(q, pe.Embedding)});
    }
    // NaN is mapped to -infinity so that it sorts last and the comparator stays a strict weak
    // ordering. Comparing NaN directly would break std::sort.
    auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
    std::sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
      if (key(a.Score) != key(b.Score)) return key(a.Score) > key(b.Score);
      return a.PageID < b.PageID;
    });
    if (scored.size() > limit) scored.resize(limit);
    return scored;
  }

  std::vector<std::string> Ids(const std::vector<embedding::ScoredPage>& pages) {
    std::vector<std::string> out;
    for (const auto& p : pages) out.push_back(p.PageID);
    return out;
  }

  std::vector<embedding::ScoredPage> Top(embedding::EmbeddingService& service, const std::vector<float>& q,
                                         std::size_t limit) {
    auto top = service.vectors().TopK(q, limit, nullptr);
    EXPECT_TRUE(top) << top.error().text();
    // An empty list on error lets the comparisons report the mismatch.
    return top ? *top : std::vector<embedding::ScoredPage>{};
  }
};

TEST_F(Vectors, RankLikeExactScoringOfEveryVector) {
  constexpr std::size_t kPages = 3000;
  constexpr std::size_t kDim = 96;
  // A fixed seed makes the vectors the same on every run.
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  // One transaction around 3000 inserts keeps the setup fast.
  ASSERT_TRUE(db_->ExecScript("BEGIN"));
  for (std::size_t i = 0; i < kPages; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    // Some near-duplicates (close scores), exact duplicates (equal scores),
    // zero vectors, huge and tiny magnitudes and a non-finite component.
    if (i % 50 == 1) {
      // For i = 1, 51, 101, … the vector copies the previous one with a change of 1e-6 in one
      // component, giving scores that differ only slightly.
      v = vectors[i - 1];
      v[0] += 1e-6f;
    }
    // For i = 2, 99, 196, … the vector is an exact copy of the previous one, giving equal scores
    // that are ordered by page id.
    if (i % 97 == 2) v = vectors[i - 1];
    if (i == 3) std::fill(v.begin(), v.end(), 0.0f);
    // At 1e30 the squared components exceed float's range (about 3.4e38). Whatever score
    // CosineSimilarity returns for such a vector, TopK must return the same one.
    if (i == 4) for (float& x : v) x *= 1e30f;
    if (i == 5) for (float& x : v) x *= 1e-30f;
    if (i == 6) v[7] = std::numeric_limits<float>::quiet_NaN();
    vectors.push_back(v);
    const std::string id = "p" + std::to_string(i);
    AddPage(id, id);
    AddVector(id, v);
  }
  ASSERT_TRUE(db_->ExecScript("COMMIT"));
  embedding::EmbeddingService service(cfg_, db_, FastOptions());

  std::vector<std::vector<float>> queries;
  for (int k = 0; k < 8; ++k) {
    std::vector<float> q(kDim);
    for (float& x : q) x = normal(rng);
    queries.push_back(q);
  }
  queries.push_back(vectors[10]);  // finds itself and its near twin first
  queries.push_back(vectors[4]);   // a huge query
  // With every score 0, only page id order remains. Limit 5 gives p0, p1, p10, p100, p1000 in
  // string order.
  queries.push_back(std::vector<float>(kDim, 0.0f));  // every score is 0
  auto all = service.GetAllEmbeddingsForModel(cfg_.Embedding.Model);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kPages);
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    // The last limit is larger than the number of pages, so every page is returned.
    for (std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{50}, kPages + 10}) {
      SCOPED_TRACE(testing::Message() << "query " << qi << " limit " << limit);
      const auto want = Reference(*all, queries[qi], limit);
      const auto got = Top(service, queries[qi], limit);
      ASSERT_EQ(Ids(got), Ids(want));
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Scores must be equal exactly, not approximately. NaN never equals itself, so NaN is
        // accepted only when both sides are NaN.
        ASSERT_TRUE(got[i].Score == want[i].Score || (std::isnan(got[i].Score) && std::isnan(want[i].Score)));
      }
    }
  }
  // Eleven queries at four limits make 44 TopK calls, and all of them are served from a single
  // load.
  EXPECT_EQ(service.vectors().stats().full_loads, 1u);
  EXPECT_EQ(service.vectors().stats().pages, kPages);
}

TEST_F(Vectors, FollowWritesOfOtherConnections) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  AddPage("a", "a");
  AddVector("a", {1, 0});
  AddPage("b", "b");
  AddVector("b", {0, 1});
  // {1, 0} scores a = 1 and b = 0.
  EXPECT_THAT(Ids(Top(service, {1, 0}, 5)), ElementsAre("a", "b"));

  // Another connection, as the knowledge agent's SQL tools and the backfill
  // command use, in write-ahead-log mode.
  auto other = *store::DB::Open(cfg_.Database.Path);
  ASSERT_TRUE(other->ExecScript("PRAGMA journal_mode=WAL"));
  // On conflict, this updates the embedding and the model but leaves the dimensions column
  // unchanged.
  auto put = [&](const std::string& id, std::vector<float> v, const std::string& model = "fake-embed") {
    ASSERT_TRUE(other->Exec(
        "INSERT INTO wiki_embeddings (page_id, embedding, model, dimensions) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(page_id) DO UPDATE SET embedding = excluded.embedding, model = excluded.model",
        {id, store::Blob{embedding::EncodeEmbedding(v)}, model, static_cast<std::int64_t>(v.size())}));
  };
  struct Step {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> want;  // ranking for the query {1, 0}
  };
  // Tracing the ranking for {1, 0}: c (0.9, 0.1) scores about 0.994. After its update, b (1, 0.01)
  // scores about 0.99995, which is above c. A vector moved to another model drops out. Deleting a
  // page drops its vector. A vector whose page is missing or renamed away is not listed. The
  // three-value c no longer matches the query's length. m_i = (1, i) scores 1, 0.707, 0.447, … for
  // i = 0, 1, 2.
  const Step steps[] = {
      {"insert page and vector",
       [&] {
         ASSERT_TRUE(other->Exec("INSERT INTO wiki_pages (id, page_type, title, slug, file_path) "
                                 "VALUES ('c', 'topic', 'c', 'c', 'c.md')"));
         put("c", {0.9f, 0.1f});
       },
       {"a", "c", "b"}},
      {"update a vector", [&] { put("b", {1, 0.01f}); }, {"a", "b", "c"}},
      {"vector moves to another model", [&] { put("a", {1, 0}, "other-model"); }, {"b", "c"}},
      {"back to this model", [&] { put("a", {1, 0}); }, {"a", "b", "c"}},
      {"delete a vector", [&] { ASSERT_TRUE(other->Exec("DELETE FROM wiki_embeddings WHERE page_id = 'b'")); },
       {"a", "c"}},
      {"delete a page", [&] { ASSERT_TRUE(other->Exec("DELETE FROM wiki_pages WHERE id = 'a'")); }, {"c"}},
      {"vector before its page", [&] { put("d", {1, 0}); }, {"c"}},
      {"then the page",
       [&] {
         ASSERT_TRUE(other->Exec("INSERT INTO wiki_pages (id, page_type, title, slug, file_path) "
                                 "VALUES ('d', 'topic', 'd', 'd', 'd.md')"));
       },
       {"d", "c"}},
      {"page renamed", [&] { ASSERT_TRUE(other->Exec("UPDATE wiki_pages SET id = 'e' WHERE id = 'd'")); }, {"c"}},
      {"vector changes length", [&] { put("c", {1, 0, 0}); }, {}},
      {"many writes in one transaction",
       [&] {
         ASSERT_TRUE(other->ExecScript("BEGIN"));
         for (int i = 0; i < 20; ++i) {
           const std::string id = "m" + std::to_string(i);
           ASSERT_TRUE(other->Exec("INSERT INTO wiki_pages (id, page_type, title, slug, file_path) "
                                   "VALUES (?, 'topic', ?, ?, 'x.md')",
                                   {id, id, id}));
           put(id, {1, static_cast<float>(i)});
         }
         ASSERT_TRUE(other->ExecScript("COMMIT"));
       },
       {"m0", "m1", "m2"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.write();
    // Each step is checked both against the expected list and against the exact reference.
    auto got = Ids(Top(service, {1, 0}, 3));
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(got, Ids(Reference(service, {1, 0}, 3)));
  }
  // All of it without reading every vector again.
  EXPECT_EQ(service.vectors().stats().full_loads, 1u);
  // The service's own writes are followed as well.
  ASSERT_TRUE(service.StoreEmbedding("m5", std::vector<float>{1, -1}, "fake-embed"));
  // m5's vector (1, -1) scores 1 against the same query.
  EXPECT_THAT(Ids(Top(service, {1, -1}, 1)), ElementsAre("m5"));
}

TEST_F(Vectors, ReloadWhenTheChangeLogCannotHelp) {
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  AddPage("a", "a");
  AddVector("a", {1, 0});
  EXPECT_THAT(Ids(Top(service, {1, 0}, 5)), ElementsAre("a"));
  // The full-load count is recorded here so the reloads below can be counted from it.
  const auto loads = service.vectors().stats().full_loads;

  // Changes the store has not read yet were pruned from the log: reload.
  AddPage("b", "b");
  AddVector("b", {0, 1});
  // Only the newest row of wiki_embedding_changes is kept.
  ASSERT_TRUE(db_->ExecScript(
      "DELETE FROM wiki_embedding_changes WHERE seq < (SELECT MAX(seq) FROM wiki_embedding_changes)"));
  // b scores 1 and a scores 0 against {0, 1}.
  EXPECT_THAT(Ids(Top(service, {0, 1}, 5)), ElementsAre("b", "a"));
  EXPECT_EQ(service.vectors().stats().full_loads, loads + 1);

  // A dropped trigger is a schema change: reload, and the log is whole again.
  ASSERT_TRUE(db_->ExecScript("DROP TRIGGER trg_wiki_embeddings_log_update"));
  EXPECT_THAT(Ids(Top(service, {0, 1}, 5)), ElementsAre("b", "a"));
  EXPECT_EQ(service.vectors().stats().full_loads, loads + 2);
  // a's (0, 2) and b's (0, 1) both score exactly 1, and the tie is broken by page id. No further
  // full load happens, so the store follows the change without reloading.
  ASSERT_TRUE(service.StoreEmbedding("a", std::vector<float>{0, 2}, "fake-embed"));
  EXPECT_THAT(Ids(Top(service, {0, 1}, 5)), ElementsAre("a", "b"));
  EXPECT_EQ(service.vectors().stats().full_loads, loads + 2);
}

TEST_F(Vectors, WithoutAChangeLogEveryChangeReloads) {
  // A read-only connection cannot install the log.
  auto read_only = store::DB::Open("file:" + cfg_.Database.Path + "?mode=ro");
  ASSERT_TRUE(read_only) << read_only.error().text();
  // The service is given the read-only connection, while the writes below go through the fixture's
  // connection.
  embedding::EmbeddingService service(cfg_, *read_only, FastOptions());
  AddPage("a", "a");
  AddVector("a", {1, 0});
  EXPECT_THAT(Ids(Top(service, {1, 0}, 5)), ElementsAre("a"));
  // A second query with nothing changed triggers no load.
  EXPECT_THAT(Ids(Top(service, {1, 0}, 5)), ElementsAre("a"));
  EXPECT_EQ(service.vectors().stats().full_loads, 1u);
  AddPage("b", "b");
  AddVector("b", {1, 1});
  AddVector("a", {0, 1});
  // b (1, 1) scores about 0.707, and a, now (0, 1), scores 0.
  EXPECT_THAT(Ids(Top(service, {1, 0}, 5)), ElementsAre("b", "a"));
  EXPECT_EQ(service.vectors().stats().full_loads, 2u);
  // The missing log is reported only once, even across repeated queries.
  EXPECT_EQ(log_->Count("Vector store: change log unavailable"), 1u);
}

TEST_F(Vectors, MemoryStaysCloseToTheRawSize) {
  constexpr std::size_t kDim = 256;
  ASSERT_TRUE(db_->ExecScript("BEGIN"));
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "page-" + std::to_string(i);
    AddPage(id, id);
    AddVector(id, std::vector<float>(kDim, static_cast<float>(i)));
  }
  ASSERT_TRUE(db_->ExecScript("COMMIT"));
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  // The first full load happens here, so the 200 additions below go through the per-change path.
  ASSERT_TRUE(service.vectors().Refresh());
  // Grown one page at a time afterwards.
  for (int i = 1000; i < 1200; ++i) {
    const std::string id = "page-" + std::to_string(i);
    AddPage(id, id);
    ASSERT_TRUE(service.StoreEmbedding(id, std::vector<float>(kDim, 1.0f), "fake-embed"));
    ASSERT_TRUE(service.vectors().Refresh());
  }
  const auto s = service.vectors().stats();
  EXPECT_EQ(s.pages, 1200u);
  // 1200 × 256 × 4 = 1,228,800 bytes.
  EXPECT_EQ(s.raw_bytes, 1200u * kDim * 4);
  // The allowed slack is 1/16 of the raw size (76,800 bytes) plus room for 64 vectors (65,536
  // bytes).
  EXPECT_LE(s.vector_bytes, s.raw_bytes + s.raw_bytes / 16 + 64 * kDim * 4);
}

}  // namespace
