// The chat client's own costs:
//   BM_StreamParse   — event-stream parsing (lines, chunk JSON, call assembly)
//                      in MB/s of stream, fed in 16 KiB pieces as curl hands
//                      them over;
//   BM_ChunkLatency  — the time from a chunk being written to a loopback
//                      socket by the "model service" to the client's stream
//                      callback, one chunk in flight at a time (the whole
//                      path: kernel, curl, event-stream reader, callback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "openai/client.h"
#include "openai/sse.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds one complete event-stream event: the prefix "data: ", one compact JSON chunk, then the
// blank line ("\n\n") that ends the event, with the text as the delta's content.
std::string ContentEvent(const std::string& text) {
  nlohmann::json chunk = {{"id", "chatcmpl-123"},
                          {"object", "chat.completion.chunk"},
                          {"created", 1700000000},
                          {"model", "some-model"},
                          {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// Builds a tool-call delta at call index 0. Only a fragment with a non-empty id carries the id,
// the type and the function name. Later fragments carry only more argument text, which the reader
// must join onto the same call by its index.
std::string ToolEvent(const std::string& id, const std::string& args) {
  nlohmann::json call = {{"index", 0}, {"function", {{"arguments", args}}}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
    call["function"]["name"] = "fs_write";
  }
  nlohmann::json chunk = {{"id", "chatcmpl-123"},
                          {"model", "some-model"},
                          {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// A realistic reply: mostly short content pieces (a few words each, with
// Chinese text), then a tool call streamed in fragments.
std::string MakeStream(std::size_t target_bytes) {
  std::string out;
  int i = 0;
  // The stream can overshoot target_bytes by up to one batch. For example, when i reaches 50, 100
  // and so on, one opening tool fragment and ten argument fragments follow that content event.
  while (out.size() < target_bytes) {
    out += ContentEvent(i % 3 == 0 ? "知识库中的" : " the answer is");
    if (++i % 50 == 0) {
      out += ToolEvent("call_" + std::to_string(i), "{\"path\":");
      for (int k = 0; k < 10; ++k) out += ToolEvent("", "\"entities/product/p.md\",\"content\":\"# T\\n\"");
    }
  }
  // The closing "[DONE]" event follows the last batch.
  out += "data: [DONE]\n\n";
  return out;
}

void BM_StreamParse(benchmark::State& state) {
  // The stream aims at 4 MiB (4 << 20). It is fed in 16384-byte pieces, cut with no regard to
  // event boundaries, so the reader must hold partial lines and partial UTF-8 sequences across
  // Feed calls.
  const std::string stream = MakeStream(4 << 20);
  constexpr std::size_t kPiece = 16 << 10;
  std::size_t callbacks = 0;
  for (auto _ : state) {
    // A fresh reader each iteration keeps parse state from carrying over. The callback count
    // builds up across all iterations, and kIsRate divides it by the total run time.
    openai::StreamReader reader([&](std::string_view, std::string_view, std::string_view) {
      ++callbacks;
      return act::Status();
    });
    for (std::size_t off = 0; off < stream.size(); off += kPiece) {
      auto ok = reader.Feed(std::string_view(stream).substr(off, kPiece));
      if (!ok) state.SkipWithError(ok.error().text().c_str());
    }
    // DoNotOptimize keeps the assembled reply from being optimised away, so call assembly stays in
    // the timing.
    benchmark::DoNotOptimize(reader.Reply());
  }
  // Each iteration parses the whole stream once, so the bytes give the MB/s figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(callbacks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamParse)->Unit(benchmark::kMillisecond);

// A bare loopback HTTP server that the benchmark loop drives by hand.
class LoopbackServer {
 public:
  // Binding to port 0 on the loopback address lets the kernel pick a free port, which getsockname
  // then reads back.
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  int port() const { return port_; }

  // Accepts the client, reads its request and sends the stream's headers.
  void Accept() {
    // TCP_NODELAY sends each small event at once rather than letting Nagle's algorithm hold it,
    // which would inflate the measured latency.
    conn_ = ::accept(listen_, nullptr, nullptr);
    int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[8192];
    // need stays npos until the header end is seen. Then it becomes header end + 4 +
    // Content-Length: headers ending at offset 200 with "Content-Length: 30" give 234 bytes to
    // read. If the read fails or the peer closes, it returns without sending headers.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
      if (std::size_t end = request.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
        std::size_t cl = request.find("Content-Length: ");
        need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16)));
      }
    }
    // With no Content-Length and "Connection: close", the body runs until the socket closes, so
    // events can be written one at a time.
    Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
  }
  // Loops over partial writes and gives up silently on the first failed write.
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(conn_, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void Close() {
    ::close(conn_);
    // Resetting to -1 keeps the destructor from closing the socket a second time.
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

void BM_ChunkLatency(benchmark::State& state) {
  LoopbackServer server;
  auto client = openai::New("key", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  (*client)->SetModel("m");
  // The callback stores its arrival time, then increments seen with release order. The loop's
  // acquire load of seen therefore makes the matching timestamp visible.
  std::atomic<std::int64_t> seen{0};
  std::atomic<std::int64_t> arrived_ns{0};
  (*client)->SetStreamCallback([&](std::string_view, std::string_view, std::string_view) {
    arrived_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    seen.fetch_add(1, std::memory_order_release);
    return act::Status();
  });
  // Emit blocks for the whole exchange, so it runs on its own thread. As the last local declared,
  // the jthread is joined first at scope exit, after the stream has been ended and closed.
  std::jthread exchange([&] { (void)(*client)->Emit({}, openai::UserText("hi")); });
  server.Accept();

  const std::string event = ContentEvent("token");
  std::int64_t sent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    server.Write(event);
    ++sent;
    // Spins instead of sleeping, so no wake-up delay is added to the measured time.
    while (seen.load(std::memory_order_acquire) < sent) {
    }
    // took is the callback's steady-clock time minus the moment before the write. Under
    // UseManualTime this, and not the loop's own duration, becomes the iteration time.
    auto took = std::chrono::nanoseconds(arrived_ns.load(std::memory_order_relaxed)) - start.time_since_epoch();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  // A final chunk and "[DONE]", then the close, let Emit return so the thread join at scope exit
  // does not hang.
  server.Write(ContentEvent("") + "data: [DONE]\n\n");
  server.Close();
}
BENCHMARK(BM_ChunkLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
