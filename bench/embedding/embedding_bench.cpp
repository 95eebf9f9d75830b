// The hybrid search over 100,000 pages of 1536 dimensions, against faiss's
// exact inner-product index on the same vectors.
//
//   embedding_bench [--benchmark_filter=...]
//   VELA_BENCH_DIR (default /tmp/vela-embedding-bench): where the database
//   of random page vectors is made once and kept for later runs.
//   VELA_BENCH_PAGES (default 100000), VELA_BENCH_DIM (default 1536).
//
// Figures:
//   BM_SearchWarm         EmbeddingService::Search, limit 5, vectors in memory;
//                         the fake model answers the query's embedding at once
//   BM_EmbeddingRequest   that request alone (subtract it from the above)
//   BM_TopKWarm           the in-memory ranking alone
//   BM_SearchAfterChange  Search right after another connection changed one
//                         page's vector (the change is applied, not reloaded)
//   BM_FullLoad           reading every vector from SQLite (first use)
//   BM_FaissFlatIP        IndexFlatIP::search, k 5, on the normalised vectors
// Counters give the memory of the vectors and the load average.
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "embedding/embedding.h"
#include "embedding/vector_store.h"
#include "fakes/fake_model.h"
#include "store/db.h"
#include "store/schema.h"

#ifdef VELA_HAVE_FAISS
#include <faiss/IndexFlat.h>
#endif

namespace {

namespace fs = std::filesystem;

// Returns the fallback when the variable is unset and also when it is set to an empty string.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Read during static initialisation, before main runs; kPages and kDim also name the database file
// below, so each size has its own cached database.
const fs::path kDir = Env("VELA_BENCH_DIR", "/tmp/vela-embedding-bench");
const std::size_t kPages = std::stoul(Env("VELA_BENCH_PAGES", "100000"));
const std::size_t kDim = std::stoul(Env("VELA_BENCH_DIM", "1536"));
// One result count shared by Search, TopK and the faiss search, so their timings compare like with
// like.
constexpr std::int64_t kLimit = 5;

// The first three fields of /proc/loadavg (the 1, 5 and 15 minute averages), shown in the label so
// a noisy machine can be spotted.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// kDim independent standard-normal draws; a given seed always yields the same sequence of vectors.
std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// The database of random page vectors, made once.
struct World {
  fakes::FakeModel model;
  config::Config cfg;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<embedding::EmbeddingService> service;
  // Returned by the fake model for every embeddings request, so Search ranks against the same
  // vector that TopK and faiss are given directly.
  std::vector<float> query;
  // Measured once in the constructor; BM_FullLoad only reports it.
  double full_load_seconds = 0;

  World() {
    fs::create_directories(kDir);
    const fs::path file = kDir / ("kb-" + std::to_string(kPages) + "x" + std::to_string(kDim) + ".db");
    cfg.WikiRoot = kDir.string();
    cfg.Database.Path = file.string();
    cfg.OpenAI.BaseURL = model.BaseURL();
    cfg.Embedding.Model = "bench-embed";
    cfg.Embedding.ScoreWeight = 0.7;
    // Checked before Open, so a file left by an earlier run with the same sizes is reused and Fill
    // runs only for a new file.
    const bool fresh = !fs::exists(file);
    db = *store::DB::Open(file.string());
    if (fresh) Fill();
    // Fixed seed 7, separate from Fill's seed 1, so the query is the same on every run whether or
    // not the database was just filled.
    std::mt19937 rng(7);
    query = RandomVector(rng);
    model.OnEmbeddings([this](const fakes::RecordedRequest&) { return fakes::ModelReply::Embeddings({query}); });
    service = std::make_unique<embedding::EmbeddingService>(cfg, db);
    // Only Refresh is timed: it reads every stored vector into memory.
    const auto start = std::chrono::steady_clock::now();
    if (auto st = service->vectors().Refresh(); !st) std::fprintf(stderr, "load: %s\n", st.error().text().c_str());
    full_load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Journaling and syncing are off and all rows go in one transaction so that the bulk insert is
  // fast; the journal mode returns to DELETE at the commit. Failures here are ignored.
  void Fill() {
    std::fprintf(stderr, "making %zu pages of %zu dimensions in %s ...\n", kPages, kDim, cfg.Database.Path.c_str());
    (void)db->ExecScript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
    (void)store::initDatabase(*db);
    (void)db->ExecScript("BEGIN");
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < kPages; ++i) {
      // Ids run from wiki-1700000000000 for i = 0; BM_SearchAfterChange rebuilds ids with the same
      // formula to find rows to update.
      const std::string id = "wiki-" + std::to_string(1700000000000 + i);
      (void)db->Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) VALUES (?, 'concept', "
                     "'tech', ?, ?, '')",
                     {id, "page " + std::to_string(i), "page-" + std::to_string(i)});
      (void)db->Exec("INSERT INTO wiki_embeddings (page_id, embedding, model, dimensions) VALUES (?, ?, ?, ?)",
                     {id, store::Blob{embedding::EncodeEmbedding(RandomVector(rng))}, cfg.Embedding.Model,
                      static_cast<std::int64_t>(kDim)});
    }
    (void)db->ExecScript("COMMIT; PRAGMA journal_mode=DELETE");
  }
};

// Function-local static: the database and service are built on the first call and shared by every
// benchmark, so the first benchmark to run pays for the setup.
World& TheWorld() {
  static World w;
  return w;
}

// vs_raw and all_vs_raw divide the stats' byte counts by its raw_bytes figure.
void Context(benchmark::State& state) {
  const auto s = TheWorld().service->vectors().stats();
  state.counters["pages"] = static_cast<double>(s.pages);
  state.counters["vectors_MB"] = static_cast<double>(s.vector_bytes) / 1e6;
  state.counters["all_MB"] = static_cast<double>(s.total_bytes) / 1e6;
  state.counters["vs_raw"] = static_cast<double>(s.vector_bytes) / static_cast<double>(s.raw_bytes);
  state.counters["all_vs_raw"] = static_cast<double>(s.total_bytes) / static_cast<double>(s.raw_bytes);
  state.SetLabel("load " + LoadAverage());
}

// Stops at the first failed or empty search so that an empty result is never timed as a fast one.
void BM_SearchWarm(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto hits = w.service->Search("query", kLimit);
    if (!hits || hits->empty()) {
      state.SkipWithError("search failed");
      return;
    }
    benchmark::DoNotOptimize(hits);
  }
  Context(state);
}

void BM_EmbeddingRequest(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto v = w.service->GenerateEmbedding("query");
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel("load " + LoadAverage());
}

void BM_TopKWarm(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto top = w.service->vectors().TopK(w.query, kLimit, nullptr);
    benchmark::DoNotOptimize(top);
  }
  Context(state);
}

// The update goes through a second connection, so the service has to notice a change it did not
// make itself.
void BM_SearchAfterChange(benchmark::State& state) {
  World& w = TheWorld();
  // The knowledge agent's and the backfill command's own connection.
  auto other = *store::DB::Open(w.cfg.Database.Path);
  std::mt19937 rng(99);
  std::size_t k = 0;
  for (auto _ : state) {
    // Only the Search is timed; the row update is excluded.
    state.PauseTiming();
    // Steps 7919 pages at a time modulo kPages: k = 0, 1, 2 give pages 0, 7919 and 15838. With
    // 100000 pages this covers every page before repeating, because 7919 and 100000 share no
    // factor.
    const std::string id = "wiki-" + std::to_string(1700000000000 + (k++ * 7919) % kPages);
    (void)other->Exec("UPDATE wiki_embeddings SET embedding = ?, updated_at = CURRENT_TIMESTAMP WHERE page_id = ?",
                      {store::Blob{embedding::EncodeEmbedding(RandomVector(rng))}, id});
    state.ResumeTiming();
    auto hits = w.service->Search("query", kLimit);
    benchmark::DoNotOptimize(hits);
  }
  Context(state);
  // Counts the full reloads, which shows whether each change caused a complete reload.
  state.counters["full_loads"] = static_cast<double>(w.service->vectors().stats().full_loads);
}

void BM_FullLoad(benchmark::State& state) {
  World& w = TheWorld();
  // With UseManualTime and a single iteration, the reported time is the constructor's load time.
  for (auto _ : state) state.SetIterationTime(w.full_load_seconds);
  Context(state);
}

#ifdef VELA_HAVE_FAISS
// Debian's faiss (1.7) keeps the id type inside Index.
using FaissId = faiss::Index::idx_t;

void BM_FaissFlatIP(benchmark::State& state) {
  World& w = TheWorld();
  // Static, so the index is built only on the first run of this benchmark and reused on later
  // runs.
  static std::unique_ptr<faiss::IndexFlatIP> index;
  if (!index) {
    // The same vectors, normalised, so inner product is the cosine.
    index = std::make_unique<faiss::IndexFlatIP>(static_cast<FaissId>(kDim));
    auto rows = w.db->Query("SELECT embedding FROM wiki_embeddings");
    std::vector<float> all;
    all.reserve(kPages * kDim);
    for (const auto& r : rows->records) {
      auto v = embedding::DecodeEmbedding(r.Str("embedding"));
      double n = 0;
      for (float x : v) n += double(x) * x;
      // Scales each vector to unit length, making the inner product equal to the cosine.
      const float inv = static_cast<float>(1 / std::sqrt(n));
      for (float x : v) all.push_back(x * inv);
    }
    // The number of vectors is the flat buffer size divided by kDim.
    index->add(static_cast<FaissId>(all.size() / kDim), all.data());
  }
  // The query is normalised the same way so that the returned distances are cosines.
  std::vector<float> q = w.query;
  double n = 0;
  for (float x : q) n += double(x) * x;
  for (float& x : q) x = static_cast<float>(x / std::sqrt(n));
  std::vector<float> distances(kLimit);
  std::vector<FaissId> labels(kLimit);
  for (auto _ : state) {
    // One query (n = 1) with kLimit results, written into the preallocated buffers.
    index->search(1, q.data(), kLimit, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels);
  }
  state.SetLabel("load " + LoadAverage());
}
BENCHMARK(BM_FaissFlatIP)->Unit(benchmark::kMillisecond)->MinTime(3);
#endif

// Registered first, so this benchmark normally builds World, although it reports the constructor's
// measured load time, not its own.
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TopKWarm)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_EmbeddingRequest)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_SearchAfterChange)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
