// The knowledge store's keyword search on 100,000 wiki pages, per query, for
// one and three keywords with hits and without, beside the same queries
// through an FTS5 trigram index built on the same rows; and the processor's
// own cost per source (poller to 'completed') with a fake model that answers
// at once.
//
//   knowledge_bench [--benchmark_filter=...]
//   VELA_BENCH_PAGES (default 100000)
//
// The store is built once per run in a temporary directory (a few seconds).
// The search answers at most 5 hits, as a chat search does by default.
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "act/log.h"
#include "fakes/fake_model.h"
#include "fakes/temp_dir.h"
#include "knowledge/processor.h"
#include "knowledge/requests.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

using namespace std::chrono_literals;

int Pages() {
  const char* v = std::getenv("VELA_BENCH_PAGES");
  return v && *v ? std::atoi(v) : 100000;
}

// Words the generated titles, tags and summaries are made of; the queries
// with hits use some of them, the ones without use words never generated.
const std::vector<std::string> kWords = {
    "路由器", "交换机", "防火墙", "网关", "负载均衡", "数据库", "缓存", "消息队列", "容器", "编排",
    "监控", "告警", "日志", "备份", "存储", "网络", "安全", "认证", "授权", "加密",
    "router", "switch", "firewall", "gateway", "cluster", "storage", "backup", "kernel", "driver", "tunnel"};

struct Store {
  fakes::TempDir dir;
  config::Config cfg;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<knowledge::RequestHandler> handler;

  Store() {
    act::SetLogWriter(nullptr);  // the search logs every query: keep that out of the timings
    cfg.WikiRoot = dir.path().string();
    db = *store::DB::Open((dir / "knowledge.db").string());
    (void)store::initDatabase(*db);
    const int pages = Pages();
    std::mt19937 rng(42);
    auto word = [&] { return kWords[rng() % kWords.size()]; };
    (void)db->ExecScript("BEGIN");
    for (int i = 0; i < pages; ++i) {
      const std::string id = fmt::format("wiki-{}", i);
      const std::string title = fmt::format("{}{} {}", word(), i, word());
      (void)db->Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path, tags) VALUES "
                     "(?, 'entity', 'product', ?, ?, ?, ?)",
                     {id, title, fmt::format("p-{}", i), fmt::format("entities/product/p-{}.md", i),
                      fmt::format("{},{}", word(), word())});
      (void)db->Exec("UPDATE wiki_index SET summary = ? WHERE page_id = ?",
                     {fmt::format("{}与{}的说明，第 {} 页。", word(), word(), i), id});
    }
    (void)db->ExecScript("COMMIT");
    // The comparison: a trigram index over the same three columns.
    (void)db->ExecScript(
        "CREATE VIRTUAL TABLE wiki_fts USING fts5(page_title, tags, summary, content='wiki_index', "
        "content_rowid='id', tokenize='trigram');"
        "INSERT INTO wiki_fts(wiki_fts) VALUES ('rebuild');");
    handler = std::make_unique<knowledge::RequestHandler>(cfg, db);
  }
};

Store& Shared() {
  static Store store;
  return store;
}

struct Query {
  const char* name;
  std::vector<std::string> keywords;
};
const Query kQueries[] = {
    {"one_hit", {"负载均衡"}},
    {"three_hit", {"消息队列", "firewall", "加密"}},
    {"one_miss", {"量子纠缠"}},
    {"three_miss", {"量子纠缠", "teleport", "引力波"}},
};

std::string Joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

void BM_KeywordSearch(benchmark::State& state) {
  Store& s = Shared();
  const Query& q = kQueries[state.range(0)];
  const std::string query = Joined(q.keywords, " ");
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = s.handler->executeSearch(query, 5);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    hits = r->size();
  }
  state.SetLabel(q.name);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_FTS5Trigram(benchmark::State& state) {
  Store& s = Shared();
  const Query& q = kQueries[state.range(0)];
  std::vector<std::string> quoted;
  for (const auto& k : q.keywords) quoted.push_back("\"" + k + "\"");
  const std::string match = Joined(quoted, " OR ");
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = s.db->Query(
        "SELECT wi.page_title, wi.summary, wi.category, wi.page_slug, wi.page_type, wp.file_path "
        "FROM wiki_fts JOIN wiki_index wi ON wi.id = wiki_fts.rowid LEFT JOIN wiki_pages wp ON wi.page_id = wp.id "
        "WHERE wiki_fts MATCH ? LIMIT 5",
        {match});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    hits = r->records.size();
  }
  state.SetLabel(q.name);
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_KeywordSearch)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FTS5Trigram)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Sources from insertion to 'completed': the poller (1 ms ticks here, 3 rows
// a tick), the status updates, the agent's history binding and one model
// round trip over loopback to a model that answers at once.
void BM_ProcessorPerSource(benchmark::State& state) {
  act::SetLogWriter(nullptr);
  fakes::TempDir dir;
  fakes::FakeModel model;
  model.OnChat([](const fakes::RecordedRequest&) { return fakes::ModelReply::Json(fakes::WholeReply("ok")); });
  config::Config cfg;
  cfg.WikiRoot = dir.path().string();
  cfg.OpenAI.APIKey = "k";
  cfg.OpenAI.BaseURL = model.BaseURL();
  cfg.OpenAI.Model = "m";
  cfg.KnowledgePrompt = "p";
  cfg.HistoryDir = (dir / "history").string();
  auto db = *store::DB::Open((dir / "knowledge.db").string());
  (void)store::initDatabase(*db);
  knowledge::ProcessorOptions options;
  options.pollInterval = 1ms;
  auto processor = knowledge::NewKnowledgeProcessor(cfg, db, options);
  const int batch = static_cast<int>(state.range(0));
  int next = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      (void)db->Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path) VALUES (?, 'chat', 't', 'raw/x.md')",
                     {fmt::format("src-{}", next++)});
    }
    for (;;) {
      auto r = db->Query("SELECT COUNT(*) AS n FROM knowledge_sources WHERE processing_status != 'completed'");
      if (r && r->records.front().Int("n") == 0) break;
      std::this_thread::sleep_for(200us);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  processor.reset();
}

BENCHMARK(BM_ProcessorPerSource)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
