// fs_grep's multi-file mode against ripgrep (`rg -l -j1`) on one tree, and
// the wildcard matcher's matches per second.
//
//   agentic_bench [--benchmark_filter=...]
//   VELA_BENCH_TREE (default /usr/include), VELA_BENCH_PATTERN (default ssize_t)
//
// Both searchers walk the whole tree recursively with one thread and report
// the files holding a matching line; run the pair twice and read the second
// figures, when the tree sits in the page cache for both.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agentic/fs_tool.h"
#include "pathguard/pathguard.h"
#include "wild/matcher.h"

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

const std::string kTree = Env("VELA_BENCH_TREE", "/usr/include");
const std::string kPattern = Env("VELA_BENCH_PATTERN", "ssize_t");

void BM_FsGrepTree(benchmark::State& state) {
  (void)pathguard::Init({kTree});
  std::size_t files = 0;
  for (auto _ : state) {
    auto out = agentic::fs::grepFiles({.patterns = {kPattern}, .dir = kTree, .recursive = true, .matches = 1000000});
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    auto j = nlohmann::json::parse(*out);
    files = j["matches"].is_null() ? 0 : j["matches"].size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_RipgrepTree(benchmark::State& state) {
  const std::string cmd = "rg -l -j1 -e '" + kPattern + "' '" + kTree + "'";
  std::size_t files = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot run rg");
      return;
    }
    files = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) ++files;
    ::pclose(p);
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_WildMatch(benchmark::State& state) {
  const bool fold = state.range(0) != 0;
  const std::vector<std::string> patterns = {"*.md", "*.H", "page-?1.*", "*log*2026*.txt"};
  const std::vector<std::string> names = {"README.md",   "notes.MD",         "stdio.h",          "page-01.md",
                                          "page-1.md",   "server-log-2026-12-14.txt", "Ünïcode-名前.md",
                                          "a.md.txt",    "x"};
  std::vector<wild::Matcher> matchers;
  for (const auto& p : patterns) {
    matchers.push_back(*(fold ? wild::Compile(p, {wild::CaseInsensitive}) : wild::Compile(p)));
  }
  std::size_t hits = 0;
  for (auto _ : state) {
    for (auto& m : matchers) {
      for (const auto& n : names) hits += m.Match(n);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * matchers.size() * names.size()));
}

BENCHMARK(BM_FsGrepTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_RipgrepTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_WildMatch)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
