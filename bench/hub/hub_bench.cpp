// Many chat sessions streaming at once through `vela serve`.
//
// The benchmark process runs the fake hub and a model server whose every
// streamed piece carries the steady-clock time at which it was written; vela
// runs as a child process and relays. For each reply envelope the fake hub
// records its arrival time, so arrival - stamp is the latency vela adds to a
// piece (model socket → chat client → envelope → hub socket). Reported:
// pieces relayed per second (first chat sent → last "finished" arrived), the
// median and 99th percentile of the added latency, and vela's peak resident
// memory (VmHWM).
//
// Build with -DVELA_BENCH=ON in a Release build; run build-bench/bench/hub/hub_bench.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_hub.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string Chunk(const std::string& content, bool last) {
  nlohmann::json choice = {{"index", 0}, {"delta", {{"content", content}}}};
  choice["finish_reason"] = last ? nlohmann::json("stop") : nlohmann::json();
  nlohmann::json c = {{"id", "bench"}, {"object", "chat.completion.chunk"}, {"model", "m"}, {"choices", {choice}}};
  return "data: " + c.dump() + "\n\n";
}

// Streams `pieces` pieces per request, `pause` apart, each stamped when written.
class StampingModel {
 public:
  StampingModel(int pieces, std::chrono::microseconds pause) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(96); };
    server_.set_tcp_nodelay(true);  // each piece leaves at once
    server_.Post("/v1/chat/completions", [pieces, pause](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [pieces, pause, i = 0](std::size_t, httplib::DataSink& sink) mutable {
        if (i == pieces) {
          std::string done = "data: [DONE]\n\n";
          sink.write(done.data(), done.size());
          sink.done();
          return true;
        }
        if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        std::string piece = fmt::format("t{} ", NowNs());
        std::string bytes = Chunk(piece, i + 1 == pieces);
        ++i;
        return sink.write(bytes.data(), bytes.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StampingModel() {
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

long PeakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_RelaySessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int pieces = static_cast<int>(state.range(1));
  const std::chrono::microseconds pause(state.range(2));
  for (auto _ : state) {
    fakes::TempDir dir;
    fakes::FakeHub hub("bench-pid");
    StampingModel model(pieces, pause);
    dir.Write("config.yaml", "openai:\n  api_key: k\n  base_url: " + model.BaseURL() +
                                 "\n  model: m\ntidewell:\n  ws_url: " + hub.ws_url() +
                                 "\n  api_key: hk\nlib_dir: lib\nsystem_prompt: p\nknowledge_prompt: k\n");
    fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, dir.path().string());
    if (!hub.WaitUntil([](const auto& all) { return !all.empty(); }, 60s)) {
      state.SkipWithError("vela did not join");
      return;
    }
    auto start = Clock::now();
    for (int s = 0; s < sessions; ++s) hub.SendChat(fmt::format("s{}", s), fmt::format("u{}", s), "go");
    std::size_t seen = 0;
    int finished = 0;
    bool ok = hub.WaitUntil(
        [&](const std::vector<fakes::FakeHub::Received>& all) {
          for (; seen < all.size(); ++seen) {
            const auto& j = all[seen].json;
            if (j.is_object() && j.contains("payload") && j["payload"]["data"].is_object() &&
                j["payload"]["data"].value("status", "") == "finished") {
              ++finished;
            }
          }
          return finished == sessions;
        },
        300s);
    long rss = PeakRSSKiB(vela.pid());
    vela.Signal(SIGTERM);
    vela.Wait(30s);
    if (!ok) {
      state.SkipWithError("not every session finished");
      return;
    }
    std::vector<double> latency_ms;
    Clock::time_point last = start;
    for (const auto& r : hub.received()) {
      last = std::max(last, r.at);
      if (!r.json.is_object() || !r.json.contains("payload")) continue;
      const auto& data = r.json["payload"]["data"];
      if (!data.is_object() || data.value("status", "") != "reply") continue;
      std::string content = data.value("content", "");
      if (content.size() < 2 || content[0] != 't') continue;
      std::int64_t sent = std::stoll(content.substr(1));
      latency_ms.push_back(static_cast<double>(r.at.time_since_epoch().count() - sent) / 1e6);
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    double seconds = std::chrono::duration<double>(last - start).count();
    auto pct = [&](double p) {
      return latency_ms.empty() ? 0.0 : latency_ms[std::min(latency_ms.size() - 1, static_cast<std::size_t>(p * latency_ms.size()))];
    };
    state.SetIterationTime(seconds);
    state.counters["pieces"] = static_cast<double>(latency_ms.size());
    state.counters["pieces_per_s"] = static_cast<double>(latency_ms.size()) / seconds;
    state.counters["lat_p50_ms"] = pct(0.50);
    state.counters["lat_p99_ms"] = pct(0.99);
    state.counters["vela_peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  }
}

// sessions, pieces per session, pause between pieces (µs): streams paced like
// a model's output (50 pieces/s each: latency at a moderate load), paced
// faster than two cores can relay (queueing), and unpaced (relay throughput).
BENCHMARK(BM_RelaySessions)
    ->Args({50, 200, 20000})
    ->Args({50, 200, 2000})
    ->Args({50, 200, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
