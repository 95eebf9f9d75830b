// `vela serve` starts the download server after its other services, keeps
// running when the port is taken, and stops the server on SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/fd.h"
#include "docserver/raw_http.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A socket bound to a free port on every interface; closing it frees the port.
act::UniqueFd BindAny(std::uint16_t& port) {
  act::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return act::UniqueFd();
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin6_port);
  return fd;
}

class ServeDocServer : public ::testing::Test {
 protected:
  void Configure(std::uint16_t port) {
    // No hub answers on port 1: serve keeps dialling in the foreground.
    dir_.Write("config.yaml", "openai:\n  api_key: k\nlib_dir: lib\nsystem_prompt: x\nknowledge_prompt: y\n"
                              "tidewell:\n  ws_url: ws://127.0.0.1:1/ws\n"
                              "doc_server_port: " + std::to_string(port) + "\n");
    dir_.Write("data/knowledge-base/raw/document/d1/a.pdf", "%PDF-1.4 fake");
  }
  std::string Log() const { return fakes::TempDir::Read(dir_ / "logs/log"); }

  fakes::TempDir dir_;
};

TEST_F(ServeDocServer, ServesTheWikiRootAndStopsOnSigterm) {
  std::uint16_t port = 0;
  ASSERT_TRUE(BindAny(port));  // closed again at once: the port is free
  Configure(port);
  fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, dir_.path().string());
  const std::string started = "文档服务启动于 :" + std::to_string(port) + "，根目录: ";
  ASSERT_TRUE(fakes::WaitFor([&] { return Log().find(started) != std::string::npos; }, 30s)) << vela.Stderr();
  // After the database steps, as the service's start order has it.
  EXPECT_LT(Log().find("Database connection established"), Log().find(started));

  rawhttp::Response pdf;
  ASSERT_TRUE(fakes::WaitFor([&] {
    pdf = rawhttp::Fetch(port, "/raw/document/d1/a.pdf");
    return pdf.status != 0;
  }, 10s));
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body, "%PDF-1.4 fake");
  EXPECT_EQ(pdf.Header("content-disposition"), "attachment; filename=\"a.pdf\"");
  // The default database lies in the wiki root; it is not for download.
  EXPECT_EQ(rawhttp::Fetch(port, "/knowledge.db").status, 404);

  vela.Signal(SIGTERM);
  EXPECT_EQ(vela.Wait(30s), 0) << vela.Stderr();
  EXPECT_FALSE(rawhttp::Connect(port));
}

TEST_F(ServeDocServer, TakenPortIsLoggedWhileTheServiceRunsOn) {
  std::uint16_t port = 0;
  act::UniqueFd holder = BindAny(port);
  ASSERT_TRUE(holder);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  Configure(port);
  fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, dir_.path().string());
  const std::string failed =
      "文档服务启动失败: listen tcp :" + std::to_string(port) + ": bind: address already in use";
  ASSERT_TRUE(fakes::WaitFor([&] { return Log().find(failed) != std::string::npos; }, 30s)) << Log();
  // The hub loop goes on: the process is still there, and ends normally.
  EXPECT_FALSE(vela.Wait(200ms).has_value());
  vela.Signal(SIGTERM);
  EXPECT_EQ(vela.Wait(30s), 0) << vela.Stderr();
}

}  // namespace
