// `vela serve` with the built-in web server and hub: the terminal lines, and
// a chat from a test participant answered by the real agent (fake model).
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"
#include "web/ws_client.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago.
int FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string Config(const std::string& model_key, const std::string& model_url, const std::string& port) {
  return "openai:\n  api_key: '" + model_key + "'\n  base_url: " + model_url +
         "\ntidewell:\n  ws_url: ws://127.0.0.1:" + port +
         "/ws\n  api_key: hub-secret\n"
         "web:\n  listen: 127.0.0.1:" + port +
         "\nlib_dir: lib\nsystem_prompt: be brief\nknowledge_prompt: integrate\n";
}

TEST(WebServe, PrintsWhereThingsAreAndAnswersThroughTheBuiltInHub) {
  fakes::TempDir dir;
  fakes::FakeModel model;
  model.Push(fakes::ModelReply::Stream({fakes::ContentChunk("pong", "stop")}));
  std::string port = std::to_string(FreePort());
  std::string base = "http://127.0.0.1:" + port;
  {
    // Without a model key: the terminal says where things are and warns,
    // then the model clients refuse to start.
    dir.Write("config.yaml", Config("", model.BaseURL(), port));
    fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, dir.path().string());
    EXPECT_EQ(vela.Wait(60s), 1) << vela.Stderr();
    const std::string out = vela.Stdout();
    EXPECT_NE(out.find("log in " + (dir / "logs").string() + "/log\n"), std::string::npos) << out;
    EXPECT_NE(out.find("joining the hub at ws://127.0.0.1:" + port + "/ws"), std::string::npos) << out;
    EXPECT_NE(out.find("chat page " + base + "/ , knowledge page " + base + "/knowledge"), std::string::npos) << out;
    EXPECT_NE(out.find("warning: no model key"), std::string::npos) << out;
    EXPECT_EQ(out.find("hub-secret"), std::string::npos);
    EXPECT_NE(vela.Stderr().find("api key cannot be empty"), std::string::npos) << vela.Stderr();
  }
  port = std::to_string(FreePort());
  dir.Write("config.yaml", Config("mk", model.BaseURL(), port));
  fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, dir.path().string());
  ASSERT_TRUE(fakes::WaitFor([&] { return vela.Stdout().find("chat page") != std::string::npos; }, 60s))
      << vela.Stdout() << vela.Stderr();
  EXPECT_EQ(vela.Stdout().find("warning"), std::string::npos);

  // The agent dials the hub it serves; wait for its join, then chat.
  std::unique_ptr<testing::WsClient> browser;
  ASSERT_TRUE(fakes::WaitFor(
      [&] {
        auto c = testing::WsClient::Dial("ws://127.0.0.1:" + port + "/ws");
        if (c) browser = std::move(*c);
        return bool(c);
      },
      30s));
  ASSERT_TRUE(browser->Join("#general"));
  ASSERT_TRUE(fakes::WaitFor([&] {
    const std::string log = fakes::TempDir::Read(dir / "logs/log");
    return log.find("Joined channel: #general", log.rfind("Starting Unified Agent")) != std::string::npos;
  }, 30s));
  ASSERT_TRUE(browser->Chat("s1", "ping"));
  auto got = browser->Until("s1", "finished", 30s);
  ASSERT_GE(got.size(), 3u) << fakes::TempDir::Read(dir / "logs/log");
  EXPECT_EQ(got[1]["payload"]["data"]["content"], "pong");

  // The chat moved the counters of the hub and of the model client.
  httplib::Client http("127.0.0.1", std::stoi(port));
  std::string scrape;
  ASSERT_TRUE(fakes::WaitFor([&] {
    auto r = http.Get("/metrics");
    scrape = r ? r->body : "";
    return scrape.find("vela_replies_total{outcome=\"finished\"} 1") != std::string::npos;
  })) << scrape;
  for (const char* line : {"vela_chat_messages_total 1", "vela_hub_connected 1", "vela_reply_seconds_count 1",
                           "vela_reply_first_piece_seconds_count 1", "vela_model_calls_total{client=\"chat\",outcome=\"ok\"} 1"}) {
    EXPECT_NE(scrape.find(line), std::string::npos) << line << "\n" << scrape;
  }

  vela.Signal(SIGTERM);
  EXPECT_EQ(vela.Wait(30s), 0) << vela.Stderr();
}

}  // namespace
}  // namespace web
