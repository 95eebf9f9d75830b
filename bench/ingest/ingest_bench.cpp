// The git scanner on a repository of 5,000 Markdown files (a local bare
// repository as the remote):
//   FirstSync        clone and register every file (files registered per second)
//   IncrementalSync  one changed file pulled and registered
// Each reports the time spent waiting for git (git_s) and our own time
// (own_s: hashing, the database, the raw files) per sync. The database is a
// real SQLite file with the engine's default settings, as the service uses it.
//
//   build-bench/bench/ingest/ingest_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "act/log.h"
#include "document/command.h"
#include "ingest/git_scanner.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 5000;

class Discard : public act::LogSink {
 public:
  void Write(std::string_view) override {}
};

std::string Git(const fs::path& dir, std::vector<std::string> args) {
  document::Command command{.program = "git", .args = std::move(args), .dir = dir};
  command.env = {"GIT_AUTHOR_NAME=Bench", "GIT_AUTHOR_EMAIL=b@example.org", "GIT_COMMITTER_NAME=Bench",
                 "GIT_COMMITTER_EMAIL=b@example.org", "GIT_CONFIG_GLOBAL=/dev/null"};
  auto result = document::RunCommand(command);
  if (!result.ok()) throw std::runtime_error("git " + command.args[0] + ": " + result.output);
  return result.output;
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

std::string Note(int i, int version) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  for (int line = 0; line < 20; ++line) {
    text += "Line " + std::to_string(line) + " of note " + std::to_string(i) + ", version " +
            std::to_string(version) + ": pumps, valves and seals.\n";
  }
  return text;
}

// The remote with 5,000 notes in 50 folders, made once.
struct Remote {
  fs::path root;
  fs::path bare;
  fs::path work;
  int version = 0;

  Remote() {
    char pattern[] = "/tmp/vela-ingest-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root = pattern;
    bare = root / "remote/notes.git";
    work = root / "work";
    fs::create_directories(bare);
    fs::create_directories(work);
    Git(bare, {"init", "-q", "--bare", "-b", "main"});
    Git(work, {"init", "-q", "-b", "main"});
    Git(work, {"remote", "add", "origin", bare.string()});
    for (int i = 0; i < kFiles; ++i) WriteFile(work / ("d" + std::to_string(i % 50)) / ("n" + std::to_string(i) + ".md"), Note(i, 0));
    Commit();
  }
  ~Remote() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Commit() {
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", "notes"});
    Git(work, {"push", "-q", "origin", "main"});
  }
  void ChangeOne() {
    ++version;
    WriteFile(work / "d7" / "n7.md", Note(7, version));
    Commit();
  }
};

Remote& TheRemote() {
  static Remote remote;
  return remote;
}

// A fresh wiki root and database.
struct Wiki {
  fs::path root;
  config::Config cfg;
  std::shared_ptr<store::DB> db;

  explicit Wiki(const std::string& name) {
    root = TheRemote().root / name;
    fs::remove_all(root);
    fs::create_directories(root);
    cfg.WikiRoot = root.string();
    cfg.GitRepos = {{.URL = TheRemote().bare.string(), .Branch = "main", .PullInterval = 300}};
    auto opened = store::DB::Open((root / "knowledge.db").string());
    if (!opened) throw std::runtime_error(opened.error().text());
    db = *opened;
    if (auto st = store::initDatabase(*db); !st) throw std::runtime_error(st.error().text());
  }
  // One sync (Start runs the first sync of the repository); returns git's share.
  std::chrono::nanoseconds Sync() {
    ingest::GitScanner scanner(cfg, db, {.interval = 1h});
    scanner.Start();
    scanner.Stop();
    return scanner.gitTime();
  }
  std::int64_t Rows() {
    auto rows = db->Query("SELECT COUNT(*) AS n FROM knowledge_sources");
    return rows ? rows->records.at(0).Int("n") : -1;
  }
};

// Sums the wall time of the syncs and git's share of it.
struct SyncClock {
  double total_s = 0, git_s = 0;
  int syncs = 0;

  void Sync(Wiki& wiki) {
    auto start = std::chrono::steady_clock::now();
    auto git = wiki.Sync();
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    git_s += std::chrono::duration<double>(git).count();
    ++syncs;
  }
  void Report(benchmark::State& state) const {
    state.counters["git_s"] = git_s / syncs;
    state.counters["own_s"] = (total_s - git_s) / syncs;
    state.counters["sync_s"] = total_s / syncs;
  }
};

void BM_FirstSync(benchmark::State& state) {
  act::SetLogWriter(std::make_shared<Discard>());
  TheRemote();
  SyncClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    Wiki wiki("first-" + std::to_string(clock.syncs));
    state.ResumeTiming();
    clock.Sync(wiki);
    state.PauseTiming();
    if (wiki.Rows() != kFiles) state.SkipWithError("not every file was registered");
    fs::remove_all(wiki.root);
    state.ResumeTiming();
  }
  clock.Report(state);
  state.counters["files_per_s"] = kFiles * clock.syncs / clock.total_s;
}

void BM_IncrementalSync(benchmark::State& state) {
  act::SetLogWriter(std::make_shared<Discard>());
  Wiki wiki("incremental");
  wiki.Sync();
  SyncClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    TheRemote().ChangeOne();
    std::int64_t before = wiki.Rows();
    state.ResumeTiming();
    clock.Sync(wiki);
    state.PauseTiming();
    if (wiki.Rows() != before + 1) state.SkipWithError("the changed file was not registered");
    state.ResumeTiming();
  }
  clock.Report(state);
}

BENCHMARK(BM_FirstSync)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_IncrementalSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
