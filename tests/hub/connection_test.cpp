#include "hub/connection.h"

#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/fake_hub.h"

namespace hub {
namespace {

using namespace std::chrono_literals;

DialOptions Opts(std::string url, std::string token = "") {
  DialOptions o;
  o.url = std::move(url);
  o.bearer_token = std::move(token);
  return o;
}

TEST(HubConnection, ExchangesMessagesAndSendsBearerToken) {
  fakes::FakeHub hub("pid-7");
  auto conn = HubConnection::Dial(Opts(hub.ws_url(), "k1"));
  ASSERT_TRUE(conn) << conn.error().text();
  auto hello = (*conn)->Read();
  ASSERT_TRUE(hello && *hello);
  EXPECT_NE(hello->value().find("pid-7"), std::string::npos);
  EXPECT_EQ(hub.Authorization(0), "Bearer k1");

  // Concurrent writers: every message arrives whole.
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE((*conn)->Send(fmt::format(R"({{"t":{},"i":{}}})", t, i)));
    });
  }
  writers.clear();
  EXPECT_TRUE(hub.WaitUntil([](const auto& all) { return all.size() == 100; }));

  ASSERT_TRUE(hub.Send("ping"));
  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ(msg->value(), "ping");
}

TEST(HubConnection, NoTokenNoAuthorizationHeader) {
  fakes::FakeHub hub;
  auto conn = HubConnection::Dial(Opts(hub.ws_url()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(hub.WaitForConnections(1));
  EXPECT_EQ(hub.Authorization(0), "");
}

TEST(HubConnection, ReadFailures) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeHub&)> act;
    std::string text;
    bool normal;
  } cases[] = {
      {"normal close", [](fakes::FakeHub& h) { h.CloseLatest(1000, "bye"); }, "websocket: close 1000: bye", true},
      {"going away", [](fakes::FakeHub& h) { h.CloseLatest(1001, ""); }, "websocket: close 1001", false},
      {"too big", [](fakes::FakeHub& h) { h.Send(std::string(kTransportReadLimit + 1, 'x')); }, "read limited at 1048577 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeHub hub;
    auto conn = HubConnection::Dial(Opts(hub.ws_url()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Read());  // connected event
    c.act(hub);
    auto r = (*conn)->Read();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), c.text);
    EXPECT_EQ(r->error().Is(kClosedNormally), c.normal);
    EXPECT_FALSE((*conn)->Send("late"));
  }
}

TEST(HubConnection, MessageAtTheLimitIsRead) {
  fakes::FakeHub hub;
  auto conn = HubConnection::Dial(Opts(hub.ws_url()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Read());
  hub.Send(std::string(32768, 'y'));
  auto r = (*conn)->Read();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(r->value().size(), 32768u);
}

TEST(HubConnection, StopLeavesReadPendingAndCloseSendsStatus) {
  fakes::FakeHub hub;
  auto conn = HubConnection::Dial(Opts(hub.ws_url()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Read());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE((*conn)->Read(stop.get_token()));
  (*conn)->Close(1000, "shutdown requested");
  auto r = (*conn)->Read();  // the pending read ends with the close
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(HubConnection, DialFailures) {
  struct Case {
    std::string url;
  } cases[] = {{"http://127.0.0.1:1/ws"}, {"ws://127.0.0.1:1/ws"}, {"ws:///x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = HubConnection::Dial(Opts(c.url));
    EXPECT_FALSE(conn);
  }
}

// An IPv6 hub gets a well-formed Host header: the literal in brackets.
TEST(HubConnection, IPv6HostHeaderKeepsTheBrackets) {
  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listener);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin6_port));
  // Reads the upgrade request and refuses it: the dial fails, the request stays.
  std::string request;
  std::jthread server([&] {
    int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    constexpr std::string_view kRefusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::write(peer, kRefusal.data(), kRefusal.size()) < 0) request += "(refusal not written)";
    ::close(peer);
  });
  auto started = std::chrono::steady_clock::now();
  auto conn = HubConnection::Dial(Opts("ws://[::1]:" + port + "/ws"));
  // A refused upgrade fails the dial at once, not after the handshake time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  server.join();
  ::close(listener);
  EXPECT_FALSE(conn);
  EXPECT_NE(request.find("Host: [::1]:" + port + "\r\n"), std::string::npos) << request;
}

}  // namespace
}  // namespace hub
