#include "hub/history_fetch.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "act/log.h"

#include "fakes/fake_hub.h"

namespace hub {
namespace {

TEST(HistoryFetch, EscapesSegmentsAndQuery) {
  EXPECT_EQ(PathEscape("#general"), "%23general");
  EXPECT_EQ(PathEscape("a/b c?d"), "a%2Fb%20c%3Fd");
  EXPECT_EQ(QueryEscape("k y&=/"), "k+y%26%3D%2F");
  struct Case {
    std::string ws, want;
  } cases[] = {{"ws://h:1/ws?x=1", "http://h:1/api/history/%23general/s%2F1"},
               {"wss://h/ws", "https://h/api/history/%23general/s%2F1"},
               {"http://h/ws#frag", "http://h/api/history/%23general/s%2F1"},
               {"ws://bot:pw@h/ws", "http://bot:xxxxx@h/api/history/%23general/s%2F1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws);
    HistoryFetcher f(c.ws, "key");
    auto url = f.RequestURL("#general", "s/1");
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(HistoryFetch, AnswersOfTheHub) {
  fakes::FakeHub hub;
  nlohmann::json two = {{{"role", "user"}, {"content", "a"}}, {{"role", "assistant"}, {"content", "b"}}};
  hub.SetHistory("#general", "s-two", 200, fakes::HistoryBody("#general", "s-two", two));
  hub.SetHistory("#general", "s-empty", 200, fakes::HistoryBody("#general", "s-empty", nlohmann::json::array()));
  hub.SetHistory("#general", "s-500", 500, "boom");
  hub.SetHistory("#general", "s-bad", 200, "{not json");
  hub.SetHistory("#general", "s-long-error", 502, std::string(2000, 'e'));
  hub.SetHistory("#general", "s-huge", 200, fakes::HistoryBody("#general", "s-huge", nlohmann::json::array({{{"role", "user"}, {"content", std::string(5000, 'h')}}})));
  struct Case {
    std::string session;
    bool ok;
    std::size_t count;
    std::string error;
  } cases[] = {{"s-two", true, 2, ""},
               {"s-empty", true, 0, ""},
               {"s-unknown", true, 0, ""},
               {"s-500", false, 0, "Tidewell returned status 500: boom"},
               {"s-bad", false, 0, "failed to unmarshal response: invalid JSON"},
               // Only the start of an error answer is kept.
               {"s-long-error", false, 0, "Tidewell returned status 502: " + std::string(kErrorBodyShown, 'e') + "... (2000 bytes)"},
               {"s-huge", false, 0, "failed to read response body: response body exceeds 4096 bytes"}};
  HistoryFetchOptions options;
  options.max_body = 4096;
  HistoryFetcher f(hub.ws_url(), "se cret", options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto got = f.Fetch({}, "#general", c.session);
    ASSERT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.count);
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  auto reqs = hub.history_requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].path, "/api/history/%23general/s-two");
  EXPECT_EQ(reqs[0].query, "api_key=se+cret");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
}

TEST(HistoryFetch, SkipsWithoutKeyAndReportsTransportFailure) {
  fakes::FakeHub hub;
  HistoryFetcher no_key(hub.ws_url(), "");
  auto none = no_key.Fetch({}, "#general", "s");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(hub.history_requests().empty());

  HistoryFetcher down("ws://127.0.0.1:1/ws", "secret");
  auto err = down.Fetch({}, "#general", "s");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("http request failed: ")) << err.error().text();
  EXPECT_EQ(err.error().text().find("secret"), std::string::npos);
}

// A request that hangs holds up neither the fetcher nor other sessions'
// fetches; a stop request ends it.
TEST(HistoryFetch, HangingRequestDoesNotBlockOthers) {
  fakes::FakeHub hub;
  hub.HangHistory("#general", "s-hang");
  HistoryFetcher f(hub.ws_url(), "key");
  std::stop_source stop;
  act::Result<std::vector<nlohmann::json>> hung;
  std::jthread slow([&] { hung = f.Fetch(stop.get_token(), "#general", "s-hang"); });
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       hub.history_requests().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(hub.history_requests().size(), 1u);
  auto start = std::chrono::steady_clock::now();
  auto other = f.Fetch({}, "#general", "s-other");
  EXPECT_TRUE(other) << other.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  stop.request_stop();
  slow.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(act::kCanceled)) << hung.error().text();
}

// A password in the hub's URL goes out with the request, never to the log.
TEST(HistoryFetch, PasswordInTheHubURLIsSentButNotLogged) {
  struct Capture : act::LogSink {
    std::mutex mu;
    std::string text;
    void Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      text.append(bytes);
    }
  };
  auto log = std::make_shared<Capture>();
  act::SetLogWriter(log);
  fakes::FakeHub hub;
  std::string url = hub.ws_url();
  url.insert(url.find("//") + 2, "bot:s3cr3tpw@");
  HistoryFetcher f(url, "key");
  auto got = f.Fetch({}, "#general", "s");
  act::SetLogWriter(act::StderrSink());
  ASSERT_TRUE(got) << got.error().text();
  auto reqs = hub.history_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic Ym90OnMzY3IzdHB3");  // bot:s3cr3tpw
  EXPECT_NE(log->text.find("Fetching history from Tidewell: http://bot:xxxxx@127.0.0.1:"), std::string::npos)
      << log->text;
  EXPECT_EQ(log->text.find("s3cr3tpw"), std::string::npos);
}

}  // namespace
}  // namespace hub
