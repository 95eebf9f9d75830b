// Logging throughput: entries per second through act::Log into the rotating
// file handler, with a small split so that rotation (rename + hand-off) and
// gzip compression on the housekeeping thread happen during the run.
//
// Run: build with -DVELA_BENCH=ON, then build/bench/yal/yal_bench
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "act/log.h"
#include "yal/logging.h"
#include "yal/writer.h"

namespace {

struct LogDir {
  LogDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~LogDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Arguments: split in bytes, trace level.
void BM_LogRotating(benchmark::State& state) {
  LogDir dir;
  yal::LogConfig config{.path = dir.path.string(),
                        .split = state.range(0),
                        .keep = 5,
                        .debug = false,
                        .trace = static_cast<std::uint8_t>(state.range(1))};
  if (!yal::InitLogging(config)) {
    state.SkipWithError("cannot initialise logging");
    return;
  }
  act::SetLogWriter(yal::NewWriter());
  std::int64_t i = 0;
  for (auto _ : state) {
    act::Log("request {} handled in {} ms by worker {}", i++, 12, "alpha");
  }
  act::SetLogWriter(act::StderrSink());
  state.SetItemsProcessed(state.iterations());
  // An entry is about as long as this one; rotations follow from the split.
  yal::LogItem sample;
  sample.When = yal::Now();
  sample.Mesg = "request 1000000 handled in 12 ms by worker alpha";
  const double bytes = static_cast<double>(sample.Format().size()) * static_cast<double>(i);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rotations"] = bytes / static_cast<double>(state.range(0));
  yal::ResetLogging();  // waits for the last compression
}

BENCHMARK(BM_LogRotating)->Args({64 << 10, 0})->Args({1 << 20, 0})->Args({64 << 10, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
