// The request handlers against a real SQLite store in a temporary wiki root.
#include "knowledge/requests.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge/common.h"

namespace {

using namespace knowledge_test;
using knowledge::KnowledgeRequest;
using knowledge::KnowledgeResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a request with a fixed default id "r1", which the error tests expect echoed back in each
// response.
KnowledgeRequest Req(std::string type, nlohmann::json params, std::string id = "r1") {
  KnowledgeRequest r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Params = std::move(params);
  return r;
}

// Separators are ASCII and full-width commas and semicolons, 、 and ASCII whitespace. Empty pieces
// are dropped, so separator-only or empty text gives no keywords. "_" and "%" stay in the keyword;
// making them literal is escapeLike's job.
TEST(SplitKeywords, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"路由器， 交换机;;防火墙", {"路由器", "交换机", "防火墙"}},
      {"a、b,c；d;e", {"a", "b", "c", "d", "e"}},
      {"  one\ttwo\nthree  ", {"one", "two", "three"}},
      {"，、;； ,", {}},
      {"", {}},
      {"\u3000宽空格\u3000", {"宽空格"}},  // U+3000 is trimmed, not split at
      {"a_b 50%", {"a_b", "50%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(knowledge::splitKeywords(c.text), c.want);
  }
}

TEST(EscapeLike, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"}, {"a_b", "a\\_b"}, {"50%", "50\\%"}, {"c:\\x", "c:\\\\x"}, {"\\%_", "\\\\\\%\\_"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(knowledge::escapeLike(c.in), c.want);
  }
}

// With no file_path, the keyword path adds a plural type directory (entities, concepts, topics;
// source_summary also goes to topics), then the category if not empty, then slug.md. The vector
// path leaves the type directory out. A relative file_path wins for both and is normalised under
// the root; an absolute one is kept as given.
TEST(HitPaths, Table) {
  const std::string root = "/srv/kb";
  struct Case {
    std::string type, category, slug, file, keyword, vector;
  } cases[] = {
      {"concept", "network", "vlan", "", "/srv/kb/concepts/network/vlan.md", "/srv/kb/network/vlan.md"},
      {"entity", "product", "x1", "", "/srv/kb/entities/product/x1.md", "/srv/kb/product/x1.md"},
      {"topic", "ops", "t", "", "/srv/kb/topics/ops/t.md", "/srv/kb/ops/t.md"},
      {"source_summary", "ops", "s", "", "/srv/kb/topics/ops/s.md", "/srv/kb/ops/s.md"},
      {"entity", "", "bare", "", "/srv/kb/entities/bare.md", "/srv/kb/bare.md"},
      {"entity", "p", "x", "entities/p/x.md", "/srv/kb/entities/p/x.md", "/srv/kb/entities/p/x.md"},
      {"entity", "p", "x", "./entities//p/../p/x.md", "/srv/kb/entities/p/x.md", "/srv/kb/entities/p/x.md"},
      {"entity", "p", "x", "/elsewhere/x.md", "/elsewhere/x.md", "/elsewhere/x.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.slug + " " + c.file);
    EXPECT_EQ(knowledge::keywordHitPath(root, c.type, c.category, c.slug, c.file), c.keyword);
    EXPECT_EQ(knowledge::vectorHitPath(root, c.category, c.slug, c.file), c.vector);
  }
}

// The original file path wins over the raw path. Slashes where the base and path meet collapse to
// one, and nothing is percent-escaped.
TEST(DownloadURL, Table) {
  struct Case {
    std::string base, file, original, want;
  } cases[] = {
      {"http://h:8080/", "raw/document/d/a.md", "/docs/a.pdf", "http://h:8080/docs/a.pdf"},
      {"http://h:8080//", "/raw/document/d/a.md", "", "http://h:8080/raw/document/d/a.md"},
      {"http://h", "raw/x y.md", "", "http://h/raw/x y.md"},  // no escaping
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.file + " " + c.original);
    EXPECT_EQ(knowledge::downloadURL(c.base, c.file, c.original), c.want);
  }
}

TEST(JSONForms, CompactEscapedAndNullForEmpty) {
  EXPECT_EQ(knowledge::SearchResultsJSON({}), "null");
  EXPECT_EQ(knowledge::DocEntriesJSON({}), "null");
  EXPECT_EQ(knowledge::ProductPageJSON({{}, 4, 25}), R"({"items":null,"page":4,"total":25})");
  EXPECT_EQ(knowledge::SearchResultsJSON({{"<a&b>", "s\u2028", "c", "/p"}}),
            R"([{"title":"\u003ca\u0026b\u003e","summary":"s\u2028","category":"c","path":"/p"}])");
  EXPECT_EQ(knowledge::ProductPageJSON({{{"p1", "X1", "x1", 2}}, 1, 1}),
            R"({"items":[{"id":"p1","name":"X1","slug":"x1","doc_count":2}],"page":1,"total":1})");
  knowledge::DocEntry d{"doc-1", "手册", "document", "raw/a.md", "", "http://h/raw/a.md", "", "2025-03-07 09:05:00"};
  EXPECT_EQ(knowledge::DocEntriesJSON({d}),
            R"([{"id":"doc-1","doc_name":"手册","doc_type":"document","file_path":"raw/a.md","original_file_path":"",)"
            R"("download_url":"http://h/raw/a.md","summary":"","added_at":"2025-03-07 09:05:00"}])");
  EXPECT_EQ(knowledge::formatDocTime("2025-03-07T09:05:00Z"), "2025-03-07 09:05:00");
  EXPECT_EQ(knowledge::formatDocTime("2025-03-07 09:05:00"), "2025-03-07 09:05:00");
  EXPECT_EQ(knowledge::formatDocTime("yesterday"), "0001-01-01 00:00:00");
}

// Handler builds a fresh handler over the fixture's cfg and db. Options inject the vector search,
// the clock and the session-to-user lookup.
class Requests : public StoreFixture {
 protected:
  knowledge::RequestHandler Handler(knowledge::RequestOptions options = {}) {
    return knowledge::RequestHandler(cfg, db, std::move(options));
  }
};

// Underscores and percent signs must match literally: "a_b" must not find "axb", and "50%" must
// not find "500". VLAN is found through an index row with no page row, so search reads wiki_index
// alone and rebuilds the path. Two comma-separated keywords are OR'd: 二层 hits w1's summary and 虚拟
// hits the orphan's.
TEST_F(Requests, KeywordSearchMatchesLiterallyAndRebuildsPaths) {
  AddPage("w1", "concept", "network", "a_b 网络", "ab-net", "concepts/network/ab-net.md", "二层");
  AddPage("w2", "concept", "network", "axb 网络", "axb-net", "concepts/network/axb-net.md");
  AddPage("w3", "entity", "product", "X1 路由器", "x1", "entities/product/x1.md", "促销 50% 折扣");
  AddPage("w4", "entity", "product", "X2 路由器", "x2", "entities/product/x2.md", "促销 500 台");
  // An index row without a page row, and a second one for an existing slug.
  Exec("INSERT INTO wiki_index (page_id, page_title, page_slug, page_type, category, summary) "
       "VALUES ('gone', 'VLAN 划分', 'vlan', 'concept', 'network', '虚拟局域网')");
  Exec("INSERT INTO wiki_index (page_id, page_title, page_slug, page_type, category, summary) "
       "VALUES ('dup', 'X1 旧页', 'x1', 'entity', 'product', '')");
  auto handler = Handler();
  const std::string root = cfg.WikiRoot;
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  } cases[] = {
      {"a_b", {root + "/concepts/network/ab-net.md"}},
      {"50%", {root + "/entities/product/x1.md"}},
      {"VLAN", {root + "/concepts/network/vlan.md"}},
      {"vlan", {root + "/concepts/network/vlan.md"}},  // ASCII case is ignored
      {"X1", {root + "/entities/product/x1.md"}},       // two rows, one hit
      {"二层，虚拟", {root + "/concepts/network/ab-net.md", root + "/concepts/network/vlan.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = handler.executeSearch(c.query, 5);
    ASSERT_TRUE(hits) << hits.error().text();
    std::vector<std::string> paths;
    for (const auto& h : *hits) paths.push_back(h.Path);
    // The order of hits isn't asserted, so paths are sorted before comparing.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths);
  }
  // The answer is the JSON of the hits; the default limit is 5.
  KnowledgeResponse r = handler.Handle(Req("search", {{"query", "VLAN"}}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.ID, "r1");
  EXPECT_EQ(r.Result, R"([{"title":"VLAN 划分","summary":"虚拟局域网","category":"network","path":")" + root +
                          R"(/concepts/network/vlan.md"}])");
  EXPECT_TRUE(log->Has("Knowledge search query: VLAN, limit: 5"));
  EXPECT_TRUE(log->Has("Embedding not configured, using keyword search only"));
  EXPECT_TRUE(log->Has("Search keywords: [VLAN]"));
  // The limit holds.
  auto limited = handler.executeSearch("路由器", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

TEST_F(Requests, SearchWithoutKeywordsOrHitsAnswersNothingFound) {
  auto handler = Handler();
  struct Case {
    nlohmann::json params;
  } cases[] = {{{{"query", "，、;"}}}, {{{"query", "不存在的东西"}}}, {{{"query", 42}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    KnowledgeResponse r = handler.Handle(Req("search", c.params));
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Result, "没有找到相关知识");
  }
  // Only the one query with a keyword reached the database.
  EXPECT_EQ(log->Count("Search SQL: "), 1u);
}

// With an embedding model set, the injected vector search runs first with the query and limit. Its
// hits win and carry the vector path (no type directory). An error or an empty result falls back
// to the keyword path. With no model it is never called.
TEST_F(Requests, VectorStepComesFirstAndFallsBack) {
  AddPage("w1", "concept", "network", "VLAN", "vlan", "concepts/network/vlan.md");
  struct Case {
    std::string model;
    act::Result<std::vector<knowledge::VectorHit>> hits;
    std::string wantPath;
    std::string wantLog;
  } cases[] = {
      {"emb", std::vector<knowledge::VectorHit>{{"VLAN", "s", "network", "vlan", ""}}, cfg.WikiRoot + "/network/vlan.md",
       "Vector search returned 1 results"},
      {"emb", act::Fail(act::Error("boom")), cfg.WikiRoot + "/concepts/network/vlan.md",
       "Vector search failed, falling back to keyword search: boom"},
      {"emb", std::vector<knowledge::VectorHit>{}, cfg.WikiRoot + "/concepts/network/vlan.md",
       "Falling back to keyword search"},
      {"", std::vector<knowledge::VectorHit>{{"never", "", "", "x", ""}}, cfg.WikiRoot + "/concepts/network/vlan.md",
       "Embedding not configured, using keyword search only"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.wantLog);
    // cfg is changed before each handler is built, and the lambda reads this case's `c` by
    // reference.
    cfg.Embedding.Model = c.model;
    int calls = 0;
    knowledge::RequestOptions options;
    options.vectorSearch = [&](const std::string& query, std::int64_t limit) {
      ++calls;
      EXPECT_EQ(query, "VLAN");
      EXPECT_EQ(limit, 5);
      return c.hits;
    };
    auto handler = Handler(options);
    auto hits = handler.executeSearch("VLAN", 5);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().Path, c.wantPath);
    EXPECT_EQ(calls, c.model.empty() ? 0 : 1);
    EXPECT_TRUE(log->Has(c.wantLog));
  }
}

// Twenty-five products named Router with updated_at seconds 0 to 24 make p24 the newest. "Router
// Guy" is a person and is never listed, so the unfiltered total is 27: 25 Routers plus the two
// Switch pages. DocCount counts links: p24 has two, p23 one.
TEST_F(Requests, ProductListPagesAndFilters) {
  for (int i = 0; i < 25; ++i) {
    AddPage(fmt::format("p{:02}", i), "entity", "product", fmt::format("Router {:02}", i), fmt::format("r{:02}", i),
            "f.md", "", "", fmt::format("2025-01-01 00:00:{:02}", i));
  }
  AddPage("np", "entity", "person", "Router Guy", "guy", "f.md");
  AddPage("u1", "entity", "product", "Switch_A", "sw-a", "f.md");
  AddPage("u2", "entity", "product", "SwitchXA", "sw-xa", "f.md");
  Exec("INSERT INTO knowledge_sources (id, type, title) VALUES ('d1', 'document', 'a'), ('d2', 'document', 'b')");
  Exec("INSERT INTO knowledge_doc_links (source_id, page_id) VALUES ('d1', 'p24'), ('d2', 'p24'), ('d1', 'p23')");
  auto handler = Handler();

  auto first = handler.executeProductList("Router", 1, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Total, 25);
  ASSERT_EQ(first->Items.size(), 2u);
  EXPECT_EQ(first->Items[0].Slug, "r24");  // newest first
  EXPECT_EQ(first->Items[0].DocCount, 2);
  EXPECT_EQ(first->Items[1].DocCount, 1);

  struct Case {
    nlohmann::json params;
    std::string prefix;
  } cases[] = {
      // page 3 of 10 skips 20 products
      {{{"product", "Router"}, {"page", 3}, {"page_size", 10}},
       R"({"items":[{"id":"p04","name":"Router 04","slug":"r04","doc_count":0},)"},
      {{{"product", "Router"}, {"page", 4}, {"page_size", 10}}, R"({"items":null,"page":4,"total":25})"},
      {{{"product", "Switch_"}}, R"({"items":[{"id":"u1","name":"Switch_A","slug":"sw-a","doc_count":0}],"page":1,"total":1})"},
      // page 0 and a negative size: page 1 of 20
      {{{"page", 0}, {"page_size", -3}}, R"({"items":[{"id":"p24")"},
      {{{"page", "2"}, {"page_size", "x"}}, R"({"items":[{"id":"p24")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    KnowledgeResponse r = handler.Handle(Req("list", c.params));
    ASSERT_TRUE(r.Success) << r.Error;
    EXPECT_THAT(r.Result, StartsWith(c.prefix));
  }
  KnowledgeResponse all = handler.Handle(Req("list", nlohmann::json::object()));
  EXPECT_THAT(all.Result, HasSubstr(R"("page":1,"total":27})"));
  EXPECT_TRUE(log->Has("Product list query: product= page=1 pageSize=20"));
  // A page so far out that its offset would overflow is just empty.
  auto far = handler.executeProductList("", std::numeric_limits<std::int64_t>::max(), 1000);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->Items.empty());
}

// Only sources linked to the page with this slug are listed, newest added_at first, so git-2 comes
// before doc-1 and unlinked doc-3 is left out. download_url uses original_file_path when present,
// otherwise raw_file_path, and a NULL original comes back as "".
TEST_F(Requests, ProductDocumentsCarryDownloadLinks) {
  AddPage("p1", "entity", "product", "X1", "x1", "entities/product/x1.md");
  Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path, original_file_path, added_at) VALUES "
       "('doc-1', 'document', 'X1 手册', 'raw/document/doc-1/a.md', '/documents/X1 手册.pdf', '2025-03-07 09:05:00'),"
       "('git-2', 'git', 'README', 'raw/git/git-2/README.md', NULL, '2025-03-08 10:00:00'),"
       "('doc-3', 'document', 'unlinked', 'raw/document/doc-3/c.md', NULL, '2025-03-09 10:00:00')");
  Exec("INSERT INTO knowledge_doc_links (source_id, page_id) VALUES ('doc-1', 'p1'), ('git-2', 'p1')");
  auto handler = Handler();
  KnowledgeResponse r = handler.Handle(Req("doc_list", {{"slug", "x1"}}));
  ASSERT_TRUE(r.Success) << r.Error;
  auto docs = nlohmann::json::parse(r.Result);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["id"], "git-2");
  EXPECT_EQ(docs[0]["download_url"], "http://docs.example:8080/raw/git/git-2/README.md");
  EXPECT_EQ(docs[0]["original_file_path"], "");
  EXPECT_EQ(docs[1]["download_url"], "http://docs.example:8080/documents/X1 手册.pdf");
  EXPECT_EQ(docs[1]["added_at"], "2025-03-07 09:05:00");
  EXPECT_EQ(docs[1]["doc_name"], "X1 手册");
  EXPECT_EQ(docs[1]["doc_type"], "document");
  EXPECT_EQ(docs[1]["summary"], "");

  KnowledgeResponse none = handler.Handle(Req("doc_list", {{"slug", "nobody"}}));
  EXPECT_TRUE(none.Success);
  // An unknown slug is not an error: the empty list serialises as null.
  EXPECT_EQ(none.Result, "null");
}

TEST_F(Requests, ErrorAnswers) {
  auto handler = Handler();
  struct Case {
    KnowledgeRequest request;
    std::string error;
  } before[] = {
      {Req("bogus", {}), "unknown request type: bogus"},
      {Req("doc_list", nlohmann::json::object()), "缺少产品 slug 参数"},
      {Req("doc_list", {{"slug", 7}}), "缺少产品 slug 参数"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.request.Type);
    KnowledgeResponse r = handler.Handle(c.request);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ID, "r1");
    EXPECT_EQ(r.Error, c.error);
  }
  // With the tables gone every database failure becomes an answer.
  Exec("DROP TABLE wiki_index");
  Exec("DROP TABLE knowledge_doc_links");
  Exec("DROP TABLE knowledge_sources");
  struct Broken {
    KnowledgeRequest request;
    std::string prefix;
  } broken[] = {
      {Req("search", {{"query", "x"}}), "搜索失败: 查询 wiki_index 失败: "},
      {Req("list", nlohmann::json::object()), "查询产品列表失败: 查询产品列表失败: "},
      {Req("doc_list", {{"slug", "x"}}), "查询产品文档列表失败: 查询文档列表失败: "},
      {Req("save", {{"title", "t"}}), "保存到数据库失败: "},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.request.Type);
    KnowledgeResponse r = handler.Handle(c.request);
    EXPECT_FALSE(r.Success);
    EXPECT_THAT(r.Error, StartsWith(c.prefix));
  }
  EXPECT_TRUE(log->Has("Search error: "));
  EXPECT_TRUE(log->Has("Failed to insert into knowledge_sources: "));
}

TEST_F(Requests, SaveWritesTheRawFileAndAPendingRow) {
  // The clock is injected, so the source id, raw file name and added_at all come from this fixed
  // instant. added_at is stored at second precision.
  const act::SystemTime fixed = act::SystemTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  knowledge::RequestOptions options;
  options.now = [&] { return fixed; };
  options.sessionUser = [](const std::string& session) { return session == "s1" ? "alice" : ""; };
  auto handler = Handler(options);

  KnowledgeResponse r = handler.Handle(Req("save", {{"category", "entity"},
                                                    {"title", "X1\n路由器"},
                                                    {"content", "端口: 8"},
                                                    {"tags", "网络,硬件"}}));
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Result, "知识已进入处理队列: X1\n路由器");
  const auto file = std::filesystem::path(cfg.WikiRoot) / "raw/chat/src-1700000000789.md";
  // Front matter of title, category, tags and source: chat, a blank line, then the content. The
  // title's newline is written as is.
  EXPECT_EQ(fakes::TempDir::Read(file), "---\ntitle: X1\n路由器\ncategory: entity\ntags: 网络,硬件\nsource: chat\n---\n\n端口: 8");
  auto rows = db->Query("SELECT * FROM knowledge_sources WHERE id = 'src-1700000000789'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->records.size(), 1u);
  const auto& row = rows->records.front();
  EXPECT_EQ(row.Str("type"), "chat");
  EXPECT_EQ(row.Str("raw_file_path"), "raw/chat/src-1700000000789.md");
  EXPECT_EQ(row.Str("processing_status"), "pending");
  EXPECT_EQ(row.Str("added_by"), "knowledge-agent");
  EXPECT_EQ(row.Str("tags"), "网络,硬件");
  EXPECT_EQ(row.Time("added_at"), std::chrono::time_point_cast<std::chrono::seconds>(fixed));

  // Two more saves in the same instant keep their own ids and files; the
  // session's user is recorded when the request names a session.
  KnowledgeRequest second = Req("save", {{"title", "second"}, {"content", "b"}});
  second.SessionID = "s1";
  ASSERT_TRUE(handler.Handle(second).Success);
  KnowledgeRequest third = Req("save", {{"title", "third"}, {"content", "c"}});
  third.UserID = "bob";
  ASSERT_TRUE(handler.Handle(third).Success);
  EXPECT_THAT(fakes::TempDir::Read(file), HasSubstr("端口: 8"));
  EXPECT_THAT(fakes::TempDir::Read(std::filesystem::path(cfg.WikiRoot) / "raw/chat/src-1700000000789-2.md"),
              HasSubstr("title: second"));
  auto users = db->Query("SELECT id, added_by FROM knowledge_sources ORDER BY id");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->records.size(), 3u);
  EXPECT_EQ(users->records[1].Str("id"), "src-1700000000789-2");
  EXPECT_EQ(users->records[1].Str("added_by"), "alice");
  EXPECT_EQ(users->records[2].Str("id"), "src-1700000000789-3");
  EXPECT_EQ(users->records[2].Str("added_by"), "bob");
  EXPECT_TRUE(log->Has("Knowledge saved to queue: src-1700000000789 (X1\n路由器)"));
}

TEST_F(Requests, SaveReportsAnUnwritableRawDirectory) {
  // A file where the raw directory belongs.
  {
    // A plain file at raw makes creating raw/chat fail.
    std::ofstream(cfg.WikiRoot + "/raw") << "not a directory";
  }
  auto handler = Handler();
  KnowledgeResponse r = handler.Handle(Req("save", {{"title", "t"}, {"content", "c"}}));
  EXPECT_FALSE(r.Success);
  EXPECT_THAT(r.Error, StartsWith("创建原始文件目录失败: "));
  EXPECT_TRUE(log->Has("Failed to create raw dir " + cfg.WikiRoot + "/raw/chat for source src-"));
  auto rows = db->Query("SELECT COUNT(*) AS n FROM knowledge_sources");
  ASSERT_TRUE(rows);
  // The save stops at the directory step, so no pending row is left without its file.
  EXPECT_EQ(rows->records.front().Int("n"), 0);
}

}  // namespace
