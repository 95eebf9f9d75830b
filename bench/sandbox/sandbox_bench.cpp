// Measures, on this machine:
//   - BM_SandboxTrue: `true` through the sandbox tool (namespaces, private
//     root, Landlock, the re-executed program) against BM_PlainShellTrue,
//     the same command through posix_spawn of /bin/sh without a sandbox;
//   - BM_HttpTool: one loopback GET through the http_request logic (own
//     resolution, banned-network check, pinned connection, fresh transfer)
//     against BM_PlainLibcurl (one easy transfer, fresh handle) and
//     BM_CurlProgram (the curl program, as a user would run it).
// main() first becomes the sandbox child when the runner re-executes it.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agentic/http_tool.h"
#include "agentic/sandbox_tool.h"
#include "sandbox/child.h"

// Gives Spawn the current environment to hand on to each child.
extern char** environ;

namespace {

// An HTTP server on a free loopback port that answers GET /x with "hello", listening on its own
// thread. The constructor spins until it is running, so the first request is not refused.
struct Server {
  httplib::Server server;
  int port = 0;
  std::jthread thread;
  Server() {
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::jthread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return. The jthread member, destroyed after this body, can then
  // join.
  ~Server() { server.stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }
};

// A function-local static, so the three HTTP benchmarks share one server, started on first use.
Server& TheServer() {
  static Server s;
  return s;
}

// Runs argv[0] with its stdout sent to /dev/null, waits for it, and returns the raw wait status,
// or -1 if spawning fails. The argv pointers point into args, which lives until the call ends.
int Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void BM_SandboxTrue(benchmark::State& state) {
  std::filesystem::path root = std::filesystem::temp_directory_path() / "vela-bench-wiki";
  std::filesystem::create_directories(root);
  auto tool = agentic::sandboxtool::New(agentic::sandboxtool::newSandboxConfig(root.string()));
  for (auto _ : state) {
    // Success means the tool's reply contains "exit_code":0. Anything else skips the benchmark
    // with the reply or the error text and stops the loop.
    auto out = tool.Exec({}, R"({"command":"true"})");
    if (!out || out->find(R"("exit_code":0)") == std::string::npos) {
      state.SkipWithError(out ? out->c_str() : out.error().text().c_str());
      break;
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SandboxTrue)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_PlainShellTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Spawn({"/bin/sh", "-c", "true"}));
}
BENCHMARK(BM_PlainShellTrue)->Unit(benchmark::kMillisecond);

void BM_HttpTool(benchmark::State& state) {
  Server& s = TheServer();
  agentic::httptool::Client client({agentic::httptool::WithCidrExempt("127.0.0.0/8", {s.port})});
  for (auto _ : state) {
    agentic::httptool::Request r;
    r.Method = "GET";
    r.URL = s.Url();
    auto out = client.Call(r);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_HttpTool)->Unit(benchmark::kMicrosecond);

// Discards the body but reports every byte as taken. Returning less would make libcurl abort the
// transfer.
size_t Sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainLibcurl(benchmark::State& state) {
  Server& s = TheServer();
  std::string url = s.Url();
  for (auto _ : state) {
    // A new handle every iteration, so no connection or DNS cache is reused between requests.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
  }
}
BENCHMARK(BM_PlainLibcurl)->Unit(benchmark::kMicrosecond);

void BM_CurlProgram(benchmark::State& state) {
  Server& s = TheServer();
  for (auto _ : state) benchmark::DoNotOptimize(Spawn({"/usr/bin/curl", "-s", s.Url()}));
}
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before any setup, so that a copy re-executed by the sandbox runner goes into the child
  // path instead of running benchmarks.
  if (sandbox::ChildRequested()) sandbox::RunChild();
  // Global libcurl initialisation happens once, before any benchmark creates a handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
