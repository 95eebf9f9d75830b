// The web server's built-in hub over real loopback WebSockets.
//
// BM_Relay          pairs of participants, each sender addressing its
//                   receiver by participant ID and waiting for the envelope to
//                   arrive before sending the next: the time per message is
//                   the one-way relay latency (client write → hub → client
//                   read), p50_us and p99_us its percentiles; items_per_second is the
//                   throughput of all pairs together.
// BM_MemoryParticipants
//                   RSS growth of a server (a forked child, so the clients'
//                   memory is not counted) with N participants connected and
//                   joined to the channel, per participant.
// BM_MemoryHistory  RSS growth of a server with N chat messages remembered
//                   for the history endpoint, per message.
// BM_Page           GET / (the chat page) and GET /api/history/<channel>/<session>
//                   (a session of 200 messages) over one keep-alive connection.
//
// RSS counts user-space memory only: the kernel's socket buffers are not in it.
// The server allows 128 connections unless told otherwise; here the bound is
// raised so that 1,000 participants fit.
//
// Build with -DVELA_BENCH=ON in a Release build; run build-bench/bench/web/web_bench.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "act/log.h"
#include "web/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kConnections = 4096;  // above every count measured here

web::ServerOptions Options() {
  web::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.channel = "#general";
  o.limits.connections = kConnections;
  return o;
}

std::unique_ptr<web::Server> StartServer() {
  act::SetLogWriter(nullptr);
  auto s = web::Server::Start(Options());
  if (!s) throw std::runtime_error("web server: " + s.error().text());
  return std::move(*s);
}

// A participant: a plain synchronous Beast WebSocket client.
class Peer {
 public:
  Peer(asio::io_context& ioc, std::uint16_t port) : ws_(ioc) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    ws_.text(true);
    json hello = json::parse(Read());
    id = hello["data"]["participant_id"].get<std::string>();
  }
  ~Peer() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string Read() {
    buf_.clear();
    ws_.read(buf_);
    return beast::buffers_to_string(buf_.data());
  }
  void Join() { Send(R"({"type":"join","channel":"#general"})"); }

  std::string id;

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

// A chat envelope as a browser sends it; `to` empty: to the channel.
std::string Chat(const std::string& session, const std::string& content, const std::string& to = "") {
  json env = {{"id", "m"},
              {"channel", "#general"},
              {"session_id", session},
              {"from", "x"},
              {"from_username", "alice"},
              {"to", to.empty() ? json(nullptr) : json::array({to})},
              {"unix_millis", 1},
              {"payload", {{"type", "chat"}, {"data", {{"role", "user"}, {"content", content}}}}}};
  return env.dump();
}

// About the size of a typed question.
const std::string kText =
    "What does the returns policy say about opened items bought in the last thirty days, and who approves it?";

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_Relay(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const int per_pair = static_cast<int>(state.range(1));
  auto server = StartServer();
  asio::io_context ioc;
  std::vector<std::unique_ptr<Peer>> senders, receivers;
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(std::make_unique<Peer>(ioc, server->port()));
    receivers.push_back(std::make_unique<Peer>(ioc, server->port()));
    receivers.back()->Join();
  }
  std::vector<double> latency_us;
  std::mutex mu;
  std::int64_t messages = 0;
  for (auto _ : state) {
    std::latch go(pairs + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < pairs; ++i) {
      threads.emplace_back([&, i] {
        std::vector<double> mine;
        mine.reserve(per_pair);
        const std::string env = Chat(fmt::format("s{}", i), kText, receivers[i]->id);
        go.arrive_and_wait();
        for (int m = 0; m < per_pair; ++m) {
          auto t0 = Clock::now();
          senders[i]->Send(env);
          receivers[i]->Read();
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::lock_guard lock(mu);
        latency_us.insert(latency_us.end(), mine.begin(), mine.end());
      });
    }
    go.arrive_and_wait();
    auto start = Clock::now();
    threads.clear();  // joins
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    messages += static_cast<std::int64_t>(pairs) * per_pair;
  }
  state.SetItemsProcessed(messages);
  state.counters["p50_us"] = Percentile(latency_us, 0.50);
  state.counters["p99_us"] = Percentile(latency_us, 0.99);
}
BENCHMARK(BM_Relay)->Args({1, 5000})->Args({16, 500})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

long ResidentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A web::Server in a child process, so its resident memory is measured apart
// from the clients'. Closing the control pipe stops it.
class ServerProcess {
 public:
  ServerProcess() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      std::uint16_t port = 0;
      std::unique_ptr<web::Server> server;
      try {
        server = StartServer();
        port = server->port();
      } catch (...) {
      }
      (void)!write(up[1], &port, sizeof port);
      char c;
      while (read(down[0], &c, 1) > 0) {
      }
      server.reset();
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    control_ = down[1];
    if (read(up[0], &port_, sizeof port_) != sizeof port_ || port_ == 0) {
      close(up[0]);
      throw std::runtime_error("the server process did not start");
    }
    close(up[0]);
  }
  ~ServerProcess() {
    close(control_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }
  long ResidentKiB() const { return ::ResidentKiB(pid_); }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
};

void BM_MemoryParticipants(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ServerProcess server;
    asio::io_context ioc;
    {
      // One participant comes and goes first, so the baseline has the
      // server's first-use allocations.
      Peer warm(ioc, server.port());
      warm.Join();
      warm.Send(Chat("warm", kText));
    }
    std::vector<std::unique_ptr<Peer>> peers;
    peers.push_back(std::make_unique<Peer>(ioc, server.port()));
    peers[0]->Join();
    const long before = server.ResidentKiB();
    auto start = Clock::now();
    for (int i = 1; i < n; ++i) {
      peers.push_back(std::make_unique<Peer>(ioc, server.port()));
      peers.back()->Join();
      // Sent after the join on the same connection: when the first peer has
      // all of these, every join has been handled. Not a chat, so the
      // history keeps nothing of it.
      peers.back()->Send(json{{"to", json::array({peers[0]->id})}, {"payload", {{"type", "here"}, {"data", json::object()}}}}.dump());
    }
    for (int i = 1; i < n; ++i) peers[0]->Read();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const long after = server.ResidentKiB();
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["KiB/participant"] = static_cast<double>(after - before) / (n - 1);
  }
}
BENCHMARK(BM_MemoryParticipants)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemoryHistory(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int per_session = static_cast<int>(state.range(1));
  const int total = sessions * per_session;
  for (auto _ : state) {
    ServerProcess server;
    asio::io_context ioc;
    Peer sender(ioc, server.port());
    Peer receiver(ioc, server.port());
    sender.Send(Chat("warm", kText, receiver.id));
    receiver.Read();
    const long before = server.ResidentKiB();
    auto start = Clock::now();
    for (int s = 0; s < sessions; ++s) {
      const std::string env = Chat(fmt::format("h{}", s), kText);
      for (int m = 0; m < per_session; ++m) sender.Send(env);
    }
    // Handled after everything before it on the same connection.
    sender.Send(Chat("mark", "done", receiver.id));
    receiver.Read();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    const long after = server.ResidentKiB();

    httplib::Client http("127.0.0.1", server.port());
    auto res = http.Get(fmt::format("/api/history/%23general/h{}", sessions - 1));
    if (!res || res->status != 200 ||
        json::parse(res->body)["data"]["messages"].size() != static_cast<std::size_t>(per_session)) {
      state.SkipWithError("the history does not hold what was sent");
      return;
    }
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["B/message"] = static_cast<double>(after - before) * 1024 / total;
    state.counters["msgs/s"] = static_cast<double>(total) / seconds;
  }
}
// 10,000 messages; and the default bounds full (1,000 sessions of 200).
BENCHMARK(BM_MemoryHistory)
    ->Args({100, 100})
    ->Args({1000, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Page(benchmark::State& state, const std::string& path) {
  auto server = StartServer();
  asio::io_context ioc;
  Peer sender(ioc, server->port());
  Peer receiver(ioc, server->port());
  for (int m = 0; m < 200; ++m) sender.Send(Chat("p0", kText));
  sender.Send(Chat("mark", "done", receiver.id));
  receiver.Read();
  httplib::Client http("127.0.0.1", server->port());
  http.set_keep_alive(true);
  std::int64_t bytes = 0;
  std::size_t body = 0;
  for (auto _ : state) {
    auto res = http.Get(path);
    if (!res || res->status != 200) {
      state.SkipWithError(fmt::format("GET {} failed", path).c_str());
      return;
    }
    body = res->body.size();
    bytes += static_cast<std::int64_t>(body);
  }
  state.SetBytesProcessed(bytes);
  state.counters["body_B"] = static_cast<double>(body);
}
BENCHMARK_CAPTURE(BM_Page, chat_page, std::string("/"))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page, history_200, std::string("/api/history/%23general/p0"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
