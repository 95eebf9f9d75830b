// The knowledge page's data, /healthz and /metrics over real HTTP, against a
// real SQLite file.
#include "web/knowledge.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "act/log.h"
#include "fakes/temp_dir.h"
#include "metrics/metrics.h"
#include "store/schema.h"
#include "web/seed.h"
#include "web/server.h"

namespace web {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own temporary directory with a fresh k.db, the schema from
// store::initDatabase and the rows of testing::Seed, so no test sees another's changes.
class KnowledgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    act::SetLogWriter(nullptr);
    auto db = store::DB::Open((dir_ / "k.db").string());
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(store::initDatabase(*db_));
    testing::Seed(*db_, dir_);
  }
  void TearDown() override { act::SetLogWriter(act::StderrSink()); }

  // Reads one source's processing_status straight from the table; records.at(0) throws when no row
  // has that id.
  std::string Status(const std::string& id) {
    return db_->Query("SELECT processing_status FROM knowledge_sources WHERE id = ?", {id})->records.at(0).Str("processing_status");
  }

  fakes::TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

// From the seed, git-3 is pending, doc-4 processing, src-1 and doc-5 completed and doc-2 failed:
// counts 1, 1, 2, 1, five sources in all, and the two wiki pages p1 and p2.
TEST_F(KnowledgeTest, SummarySourcesAndPages) {
  auto summary = knowledge::Summary(*db_);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, json::parse(R"({"counts":{"pending":1,"processing":1,"completed":2,"failed":1},"sources":5,"pages":2})"));

  struct Case {
    knowledge::SourceQuery q;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // Rows come newest added_at first, one day apart from src-1 to doc-5. With a fourth value of 2
  // the three documents split into doc-5, doc-4 on page 1 and doc-2 on page 2, while total stays
  // 3; page 9 lies past the end, so it lists nothing but still reports 5.
  const Case cases[] = {
      {{}, {"doc-5", "doc-4", "git-3", "doc-2", "src-1"}, 5},  // newest first
      {{"failed", "", 1, 20}, {"doc-2"}, 1},
      {{"", "document", 1, 2}, {"doc-5", "doc-4"}, 3},
      {{"", "document", 2, 2}, {"doc-2"}, 3},
      {{"completed", "chat", 1, 20}, {"src-1"}, 1},
      {{"", "", 9, 20}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.status + "/" + c.q.type + "/" + std::to_string(c.q.page));
    auto got = knowledge::Sources(*db_, c.q);
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> ids;
    for (const auto& s : (*got)["sources"]) ids.push_back(s["id"]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ((*got)["total"], c.total);
  }
  // The failed row also carries its stored error, its retry count of 5 and the title the seed
  // built as 'T ' || id.
  auto failed = knowledge::Sources(*db_, {"failed", "", 1, 20});
  EXPECT_EQ((*failed)["sources"][0]["error"], "model timed out");
  EXPECT_EQ((*failed)["sources"][0]["attempts"], 5);
  EXPECT_EQ((*failed)["sources"][0]["title"], "T doc-2");
  // A status that is not one of the known states makes Sources fail instead of returning rows.
  EXPECT_FALSE(knowledge::Sources(*db_, {"broken' OR 1=1 --", "", 1, 20}));

  auto pages = knowledge::Pages(*db_, {});
  ASSERT_TRUE(pages);
  EXPECT_EQ((*pages)["pages"][0]["title"], "Widget");
  EXPECT_EQ((*pages)["total"], 2);
  // p1's file_path is read relative to <dir>/wiki, where the seed wrote the Widget markdown.
  auto page = knowledge::Page(*db_, (dir_ / "wiki").string(), "p1");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["markdown"], "# Widget\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  // A row pointing outside the wiki root is not read.
  auto escape = knowledge::Page(*db_, (dir_ / "wiki").string(), "p2");
  ASSERT_TRUE(escape);
  EXPECT_TRUE((*escape)["markdown"].is_null());
  // An id with no wiki_pages row is an error of kind act::kNotExist, not a null page.
  EXPECT_TRUE(knowledge::Page(*db_, (dir_ / "wiki").string(), "nope").error().Is(act::kNotExist));
}

// Retry puts a failed source back to pending with retry_count 0 and processing_error NULL. A
// source in any other state, including doc-2 right after its retry and completed src-1, is refused
// with kNotFailed; an unknown id gives kNotExist.
TEST_F(KnowledgeTest, RetryOnlyFailedSources) {
  ASSERT_TRUE(knowledge::Retry(*db_, "doc-2"));
  auto row = db_->Query("SELECT processing_status, retry_count, processing_error FROM knowledge_sources WHERE id = 'doc-2'");
  EXPECT_EQ(row->records[0].Str("processing_status"), "pending");
  EXPECT_EQ(row->records[0].Int("retry_count"), 0);
  EXPECT_FALSE(row->records[0].Has("processing_error"));
  EXPECT_TRUE(knowledge::Retry(*db_, "doc-2").error().Is(knowledge::kNotFailed));
  EXPECT_TRUE(knowledge::Retry(*db_, "src-1").error().Is(knowledge::kNotFailed));
  EXPECT_TRUE(knowledge::Retry(*db_, "missing").error().Is(act::kNotExist));
}

TEST_F(KnowledgeTest, HttpRetryIsGuardedAgainstCrossSiteRequests) {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.db = db_;
  o.key = "page-key";
  auto server = Server::Start(o);
  ASSERT_TRUE(server);
  httplib::Client http("127.0.0.1", (*server)->port());
  const std::string host = "127.0.0.1:" + std::to_string((*server)->port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // Order matters: doc-2 stays failed through the four refused posts, the fifth retries it, and
  // the sixth then gets 409. The key alone is still 403 without X-Vela-Request, and a foreign
  // Origin or a cross-site Sec-Fetch-Site is 403 even with both headers.
  const Case cases[] = {
      {{{"X-Vela-Request", "1"}}, 401},                                      // no key
      {{{"X-Vela-Key", "page-key"}}, 403},                                   // a plain form post
      {{{"X-Vela-Key", "page-key"}, {"X-Vela-Request", "1"}, {"Origin", "http://evil.example"}}, 403},
      {{{"X-Vela-Key", "page-key"}, {"X-Vela-Request", "1"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"X-Vela-Key", "page-key"}, {"X-Vela-Request", "1"}, {"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"X-Vela-Key", "page-key"}, {"X-Vela-Request", "1"}}, 409},           // no longer failed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Checks the state before each post, which shows that a refused request leaves doc-2 failed.
    EXPECT_EQ(Status("doc-2"), c.status == 409 ? "pending" : "failed");
    auto res = http.Post("/api/knowledge/sources/doc-2/retry", c.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  auto res = http.Post("/api/knowledge/sources/missing/retry", {{"X-Vela-Key", "page-key"}, {"X-Vela-Request", "1"}}, "{}",
                       "application/json");
  EXPECT_EQ(res->status, 404);
  // The reads need the key too.
  EXPECT_EQ(http.Get("/api/knowledge/sources")->status, 401);
  EXPECT_EQ(http.Get("/api/knowledge/sources", {{"X-Vela-Key", "page-key"}})->status, 200);
  // An unknown status filter answers 400, and search answers 503 while no search function has been
  // set.
  EXPECT_EQ(http.Get("/api/knowledge/sources?status=nope", {{"X-Vela-Key", "page-key"}})->status, 400);
  EXPECT_EQ(http.Get("/api/knowledge/search?q=x", {{"X-Vela-Key", "page-key"}})->status, 503);

  // Once the knowledge search is there the page gets its hits; no hits is an
  // empty list, and a failing search is a bad gateway.
  (*server)->SetSearch([](std::stop_token, const std::string& q) -> act::Result<std::string> {
    if (q == "none") return std::string("null");
    if (q == "broken") return act::Fail(act::Error("搜索请求超时"));
    return json::array({{{"title", "Widget"}, {"summary", q}, {"category", "c"}, {"path", "/w/p.md"}}}).dump();
  });
  struct SearchCase {
    std::string query;
    int status;
    json results;
  };
  // The %20 reaches the search function decoded, as the echoed summary "wid get" shows; the text
  // "null" becomes an empty results array, a failed search 502 and an empty q 400.
  const SearchCase searches[] = {
      {"wid%20get", 200, json::array({{{"title", "Widget"}, {"summary", "wid get"}, {"category", "c"}, {"path", "/w/p.md"}}})},
      {"none", 200, json::array()},
      {"broken", 502, nullptr},
      {"", 400, nullptr},
  };
  for (const SearchCase& c : searches) {
    SCOPED_TRACE(c.query);
    auto got = http.Get("/api/knowledge/search?q=" + c.query, {{"X-Vela-Key", "page-key"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << got->body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(got->body)["results"], c.results);
    }
  }
}

// No key is set here, and both endpoints answer without one. The seed's one pending and one
// processing source show up as queue counts, and no hub participant has joined.
TEST_F(KnowledgeTest, HealthAndMetrics) {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.db = db_;
  auto server = Server::Start(o);
  ASSERT_TRUE(server);
  httplib::Client http("127.0.0.1", (*server)->port());
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  json body = json::parse(health->body);
  EXPECT_EQ(body["database"], "ok");
  EXPECT_EQ(body["queues"]["sources_pending"], 1);
  EXPECT_EQ(body["queues"]["sources_processing"], 1);
  EXPECT_EQ(body["hub"]["participants"], 0);

  // Counts one chat message before scraping; the check below matches only the name and a space,
  // not a value.
  metrics::CountChatMessage();
  auto scrape = http.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->get_header_value("Content-Type").find("text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(scrape->body.find("vela_knowledge_sources{status=\"failed\"} 1"), std::string::npos) << scrape->body;
  EXPECT_NE(scrape->body.find("# TYPE vela_reply_seconds histogram"), std::string::npos);
  EXPECT_NE(scrape->body.find("vela_chat_messages_total "), std::string::npos);

  // A database that cannot answer makes the service unhealthy.
  ASSERT_TRUE(db_->Exec("DROP TABLE knowledge_sources"));
  health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(json::parse(health->body)["status"], "unavailable");
}

}  // namespace
}  // namespace web
