// Which pages lack a vector, embedding one page, and the poller.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "embedding/backfill.h"
#include "fakes/process.h"
#include "fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
using embedding_test::Store;

// Covers three parts of the embedding backfill: the queries that list pages lacking a vector for
// the configured model and length, the embedding of one page from its title and the start of its
// file, and the poller that embeds such pages in batches on a timer. The fixture extends Store so
// that every embeddings request is answered from the request itself. Lacking returns the listed
// page ids in sorted order, and Vectors counts the stored vectors.
class Backfill : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    // Answering every request this way means the poller and search can send any number of requests
    // without a reply being queued for each one.
    model_.OnEmbeddings([](const fakes::RecordedRequest& r) { return fakes::HashEmbeddingsReply(r, 8); });
  }

  std::vector<std::string> Lacking(std::int64_t limit = 100) {
    auto pages = embedding::GetPagesWithoutEmbeddings(*db_, cfg_, limit);
    // This is EXPECT rather than ASSERT because an ASSERT cannot return from a helper that returns
    // a value. On failure the dereference below still runs.
    EXPECT_TRUE(pages) << pages.error().text();
    std::vector<std::string> ids;
    for (const auto& p : *pages) ids.push_back(p.ID);
    // Sorting makes the comparisons independent of whatever order the query returns.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::size_t Vectors() {
    auto rows = db_->Query("SELECT COUNT(*) AS n FROM wiki_embeddings");
    // A failed query counts as 0, so a WaitFor that polls this just keeps waiting.
    return rows ? static_cast<std::size_t>(rows->records[0].Int("n")) : 0;
  }
};

TEST_F(Backfill, PagesLackingACurrentVector) {
  // Each page uses its id as its title.
  for (const char* id : {"none", "current", "other-model", "other-length", "edited", "future-edit"}) AddPage(id, id);
  AddVector("current", {1, 2});
  AddVector("other-model", {1, 2}, "old-model");
  AddVector("other-length", {1, 2, 3});
  AddVector("edited", {1, 2});
  AddVector("future-edit", {1, 2});
  AddVector("orphan", {1, 2});  // no page: never listed
  // Every vector is stamped 2024-01-01 00:00:00 and every page one second earlier, so by default
  // each page is older than its vector.
  ASSERT_TRUE(db_->Exec("UPDATE wiki_embeddings SET updated_at = '2024-01-01 00:00:00'"));
  ASSERT_TRUE(db_->Exec("UPDATE wiki_pages SET updated_at = '2023-12-31 23:59:59'"));
  // The page row changed after its vector was stored (written in another
  // time form, as the knowledge agent may).
  ASSERT_TRUE(db_->Exec("UPDATE wiki_pages SET updated_at = '2024-01-01T08:00:01+08:00' WHERE id = 'edited'"));
  // A page time far in the future is expected not to put future-edit on the list below.
  ASSERT_TRUE(db_->Exec("UPDATE wiki_pages SET updated_at = '2999-01-01 00:00:00' WHERE id = 'future-edit'"));

  // Dimensions is still 0 here, so other-length's three values count as current. 'edited' is
  // listed because 08:00:01+08:00 is 00:00:01 UTC, one second after its vector. 'current' and
  // 'future-edit' are left out, and 'orphan' has no page.
  EXPECT_EQ(Lacking(), (std::vector<std::string>{"edited", "none", "other-model"}));
  // With a length of 2 configured, a stored vector of three values no longer counts as current.
  cfg_.Embedding.Dimensions = 2;
  EXPECT_EQ(Lacking(), (std::vector<std::string>{"edited", "none", "other-length", "other-model"}));
  // The limit caps the list at two of the four pages.
  EXPECT_EQ(Lacking(2).size(), 2u);

  // The command's list: the same pages, oldest first.
  ASSERT_TRUE(db_->Exec("UPDATE wiki_pages SET created_at = CASE id WHEN 'none' THEN '2024-03-01 00:00:00' "
                        "WHEN 'edited' THEN '2024-03-02 00:00:00' WHEN 'other-model' THEN '2024-03-03 00:00:00' "
                        "ELSE '2024-03-04 00:00:00' END"));
  // This takes no limit. The created_at values set above order the pages none (03-01), edited
  // (03-02), other-model (03-03), other-length (03-04, from ELSE).
  auto ordered = embedding::PagesWithoutEmbeddingsOldestFirst(*db_, cfg_);
  ASSERT_TRUE(ordered);
  std::vector<std::string> ids;
  for (const auto& p : *ordered) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"none", "edited", "other-model", "other-length"}));

  // Once wiki_pages is gone, both queries fail, and each one prefixes the error with its own text.
  ASSERT_TRUE(db_->ExecScript("DROP TABLE wiki_pages"));
  auto failed = embedding::GetPagesWithoutEmbeddings(*db_, cfg_, 5);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), ::testing::StartsWith("查询无向量的页面失败: "));
  auto failed_all = embedding::PagesWithoutEmbeddingsOldestFirst(*db_, cfg_);
  ASSERT_FALSE(failed_all);
  EXPECT_THAT(failed_all.error().text(), ::testing::StartsWith("查询页面列表失败: "));
}

// The model input is the title alone, or the title, a blank line and the start of the page file
// when that file can be read inside the wiki root.
TEST_F(Backfill, EmbedsTitleAndTheStartOfThePageFile) {
  std::string long_text;
  // Each "éx" pair is three bytes, so substr(0, 3000) below is 1000 pairs (2000 characters) and
  // ends on a character boundary.
  for (int i = 0; i < 5000; ++i) long_text += (i % 2 == 0) ? "é" : "x";
  dir_.Write("concepts/tech/long.md", long_text);
  // This directory lies outside the wiki root. Its secret.txt is reached once by absolute path and
  // once through concepts/link.md, a symlink placed inside the root.
  fakes::TempDir outside;
  outside.Write("secret.txt", "do not send");
  ::symlink((outside / "secret.txt").c_str(), (dir_ / "concepts/link.md").c_str());
  struct Case {
    const char* name;
    std::string path;
    std::string want_input;
  };
  // Every unreadable, missing or out-of-root path falls back to the title alone.
  const Case cases[] = {
      {"no file path", "", "Title"},
      {"relative path, long file", "concepts/tech/long.md", "Title\n\n" + long_text.substr(0, 3000)},
      {"absolute path", (dir_ / "concepts/tech/long.md").string(), "Title\n\n" + long_text.substr(0, 3000)},
      {"missing file", "concepts/none.md", "Title"},
      {"a directory", "concepts", "Title"},
      {"outside the wiki root", (outside / "secret.txt").string(), "Title"},
      {"a link out of the wiki root", "concepts/link.md", "Title"},
  };
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is added again on each pass because the end of the loop deletes all pages and
    // vectors.
    AddPage("p", "Title", "", c.path);
    EXPECT_TRUE(embedding::generatePageEmbedding(service, "p", "Title", c.path));
    EXPECT_EQ(model_.Requests().back().json["input"], c.want_input);
    ASSERT_TRUE(db_->ExecScript("DELETE FROM wiki_pages; DELETE FROM wiki_embeddings"));
  }
  // One "Generating" line and one "Stored" line per case gives seven of each.
  EXPECT_EQ(log_->Count("Generating embedding for page: p (Title)"), std::size(cases));
  EXPECT_EQ(log_->Count("Embedding stored for page: p (Title)"), std::size(cases));
  // The two cases are the absolute outside path and the link that leads out of the root.
  EXPECT_EQ(log_->Count("lies outside the wiki root"), 2u);

  // A 400 is not retried, so this single queued reply makes the call fail, and the failure is
  // logged with the service's error text.
  model_.PushEmbeddings(fakes::ModelReply::Status(400, "no"));
  EXPECT_FALSE(embedding::generatePageEmbedding(service, "p", "Title", ""));
  EXPECT_EQ(log_->Count("Failed to generate embedding for page p: embedding API 返回 400: no"), 1u);
  // Generation still succeeds through the fixture's handler, but storing fails without the table.
  ASSERT_TRUE(db_->ExecScript("DROP TABLE wiki_embeddings"));
  EXPECT_FALSE(embedding::generatePageEmbedding(service, "p", "Title", ""));
  EXPECT_EQ(log_->Count("Failed to store embedding for page p: 存储向量失败: "), 1u);
}

// With a batch of 5 and seven pages, the first tick finds 5 and the next finds 2.
TEST_F(Backfill, PollerEmbedsFivePagesPerTick) {
  for (int i = 0; i < 7; ++i) AddPage("p" + std::to_string(i), "page " + std::to_string(i));
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  // The stop source stands for the processor, and the poller only gets its token.
  std::stop_source processor;
  {
    embedding::EmbeddingPoller poller(service, processor.get_token(), {.period = 100ms, .batch = 5});
    ASSERT_TRUE(fakes::WaitFor([&] { return Vectors() == 7; }, 10s));
    EXPECT_TRUE(Lacking().empty());
    EXPECT_EQ(log_->Count("Found 5 pages without embeddings"), 1u);
    EXPECT_EQ(log_->Count("Found 2 pages without embeddings"), 1u);
    // An edit brings the page back on a later tick.
    ASSERT_TRUE(db_->Exec("UPDATE wiki_embeddings SET updated_at = '2020-01-01 00:00:00' WHERE page_id = 'p3'"));
    ASSERT_TRUE(fakes::WaitFor([&] { return log_->Count("Found 1 pages without embeddings") == 1; }, 10s));
    // The processor's cancellation ends the poller.
    processor.request_stop();
    ASSERT_TRUE(fakes::WaitFor([&] { return log_->Count("Pending embeddings poller stopping") == 1; }, 10s));
  }
  // The poller is destroyed after the stop request, and the counts show that neither line repeats.
  EXPECT_EQ(log_->Count("Pending embeddings poller started"), 1u);
  EXPECT_EQ(log_->Count("Pending embeddings poller stopping"), 1u);
}

// The poller writes vectors while another thread searches continuously through the same service.
// Every search must succeed, and once all 40 pages are embedded, the search still ranks as
// expected.
TEST_F(Backfill, SearchWhileThePollerWrites) {
  // The poller embeds pages while searches run on another thread.
  for (int i = 0; i < 40; ++i) AddPage("p" + std::to_string(i), "page " + std::to_string(i));
  embedding::EmbeddingService service(cfg_, db_, FastOptions());
  std::atomic<bool> done = false;
  std::atomic<int> searches = 0;
  std::thread searcher([&] {
    while (!done) {
      auto hits = service.Search("page 7", 3);
      ASSERT_TRUE(hits) << hits.error().text();
      ++searches;
    }
  });
  {
    // A default std::stop_token can never be stopped, so this poller ends only when the block's
    // end destroys it.
    embedding::EmbeddingPoller poller(service, {}, {.period = 10ms, .batch = 5});
    // This is EXPECT rather than ASSERT, so that even on a timeout the code still reaches the join
    // below. Leaving with a joinable std::thread would call std::terminate.
    EXPECT_TRUE(fakes::WaitFor([&] { return Vectors() == 40; }, 30s));
  }
  // The flag is set only after the poller is gone, so searches overlap its writes for the whole
  // run.
  done = true;
  searcher.join();
  EXPECT_GT(searches.load(), 0);
  auto hits = service.Search("page 7", 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // p7 was embedded from its title alone, "page 7", which is the same text as the query.
  EXPECT_EQ((*hits)[0].PageID, "p7");
}

}  // namespace
