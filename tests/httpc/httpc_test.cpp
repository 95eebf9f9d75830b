/*
 * Tests httpc::Client against the fake model's embeddings endpoint over real loopback sockets. It
 * covers a success and a plain status reply on one reused connection, failures tagged with their
 * kind for an over-cap body, a timeout and a refused connection, cancellation through a stop
 * token, and the status-line and header-field parsers.
 */
#include "httpc/httpc.h"

#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_model.h"

namespace httpc {
namespace {

using namespace std::chrono_literals;

// Builds a POST to the fake's embeddings path with a bearer key and a 60s timeout; tests change
// max_body or timeout on the result.
Request Embeddings(const fakes::FakeModel& model, std::string body) {
  Request r;
  r.method = "POST";
  r.url = model.BaseURL() + "/embeddings";
  r.headers = {"Content-Type: application/json"};
  r.bearer = "sk-1";
  r.body = std::move(body);
  r.timeout = 60s;
  return r;
}

TEST(Httpc, PostsJsonWithKeyAndReusesTheConnection) {
  fakes::FakeModel model;
  model.PushEmbeddings(fakes::ModelReply::Embeddings({{0.5f}}));
  model.PushEmbeddings(fakes::ModelReply::Status(401, "bad key"));
  Client http;
  auto ok = http.Perform({}, Embeddings(model, R"({"input":["a"]})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body)["data"][0]["embedding"][0], 0.5);
  // A 401 is still a successful Perform: the status and body come back as values, not as an error.
  auto denied = http.Perform({}, Embeddings(model, "{}"));
  ASSERT_TRUE(denied) << denied.error().text();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "bad key");

  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers["Authorization"], "Bearer sk-1");
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/json");
  EXPECT_FALSE(reqs[0].headers.contains("Expect"));
  EXPECT_EQ(reqs[0].json["input"][0], "a");
  // Equal client ports show the second request went over the first one's connection.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
}

TEST(Httpc, FailuresCarryTheirKind) {
  fakes::FakeModel model;
  const std::string big(1000, 'x');
  // Cases: a 1000-byte body with a cap of 1000 passes, 1001 bytes fail with kTooLarge, and a
  // stream that never ends fails with kTimeout after 200ms. An empty code means success.
  struct Case {
    const char* name;
    fakes::ModelReply reply;
    std::size_t max_body;
    std::chrono::milliseconds timeout;
    std::string code;  // empty: success
  } cases[] = {
      {"body at the cap", fakes::ModelReply::Status(200, big), 1000, 60s, ""},
      {"body over the cap", fakes::ModelReply::Status(200, big + "y"), 1000, 60s, std::string(kTooLarge)},
      {"silent server", fakes::ModelReply::EventStream().Hang(), 0, 200ms, std::string(act::kTimeout)},
  };
  Client http;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.PushEmbeddings(std::move(c.reply));
    Request r = Embeddings(model, "{}");
    r.max_body = c.max_body;
    r.timeout = c.timeout;
    long seen = -1;
    auto got = http.Perform({}, r, &seen);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body.size(), c.max_body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(c.code)) << got.error().text();
      // In both failures the 200 status line had already arrived, so seen is set even though the
      // call fails.
      EXPECT_EQ(seen, 200);
    }
  }

  Request refused;
  // Port 1 on loopback is expected to have no listener: the error has text but no code, and seen
  // is 0 because no status arrived.
  refused.url = "http://127.0.0.1:1/";
  long seen = -1;
  auto down = http.Perform({}, refused, &seen);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().text().empty());
  EXPECT_EQ(down.error().code(), "");
  EXPECT_EQ(seen, 0);
}

TEST(Httpc, StopCancelsAtOnce) {
  fakes::FakeModel model;
  model.PushEmbeddings(fakes::ModelReply::EventStream().Hang());
  Client http;
  std::stop_source stop;
  // The stop is requested only after the fake has recorded the request, so it interrupts a hanging
  // transfer rather than one not yet sent.
  std::jthread stopper([&] {
    if (model.WaitForRequests(1, 10s)) stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = http.Perform(stop.get_token(), Embeddings(model, "{}"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(act::kCanceled)) << got.error().text();
  EXPECT_EQ(got.error().text(), "context canceled");
  // This bound is well under the 60s timeout set by Embeddings, so the stop token is what ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Httpc, ParsesStatusAndHeaderLines) {
  struct Case {
    std::string line;
    long code;
    std::string status;
  } statuses[] = {{"HTTP/1.1 200 OK\r\n", 200, "200 OK"},
                  {"HTTP/2 200\r\n", 200, "200 OK"},
                  {"HTTP/1.1 401 Nope\r\n", 401, "401 Nope"},
                  {"HTTP/1.1 299\r\n", 299, "299"},
                  {"Content-Type: x\r\n", -1, ""}};
  // A status line without a reason phrase gets one for 200 but not for 299, and a header line is
  // not taken as a status line.
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.line);
    auto got = ParseStatusLine(c.line);
    ASSERT_EQ(got.has_value(), c.code >= 0);
    if (got) {
      EXPECT_EQ(got->code, c.code);
      EXPECT_EQ(got->status, c.status);
    }
  }
  // Blanks, tabs and the CRLF around the value are trimmed.
  auto field = ParseHeaderField("Location: \t/next \r\n");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "Location");
  EXPECT_EQ(field->second, "/next");
  // A line starting with whitespace and an empty line are both rejected.
  EXPECT_FALSE(ParseHeaderField(" folded: line\r\n"));
  EXPECT_FALSE(ParseHeaderField("\r\n"));
  // The method's first letter stays upper case and the rest become lower case: "POST" gives
  // "Post".
  EXPECT_EQ(MethodWord("POST"), "Post");
}

}  // namespace
}  // namespace httpc
