// The built-in hub over real sockets: the real agent joins it and answers a
// participant's chat; relaying, history, keys and bounds.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "act/log.h"
#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"
#include "hub/agent_service.h"
#include "web/server.h"
#include "web/ws_client.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::WsClient;

// Fills in loopback with a free port and "#general" when they are unset. On failure it records a
// test failure and returns null.
std::unique_ptr<Server> StartServer(ServerOptions o = {}) {
  if (o.listen.empty()) o.listen = "127.0.0.1:0";
  if (o.channel.empty()) o.channel = "#general";
  auto s = Server::Start(std::move(o));
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

std::string WsURL(const Server& s, const std::string& query = "") {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + "/ws" + query;
}

// Empty when the payload data has no status.
std::string Status(const json& env) { return env["payload"]["data"].value("status", ""); }

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { act::SetLogWriter(nullptr); }
  // The runner thread calls through agent_, so the agent is shut down and the thread joined before
  // the object is destroyed.
  void TearDown() override {
    if (agent_) agent_->Shutdown();
    if (runner_.joinable()) runner_.join();
    agent_.reset();
    act::SetLogWriter(act::StderrSink());
  }

  // Points the agent at this server's WebSocket URL with the given hub key. The short retry delays
  // let it reconnect quickly.
  void StartAgent(const Server& server, const std::string& hub_key) {
    cfg_.OpenAI.APIKey = "mk";
    cfg_.OpenAI.BaseURL = model_.BaseURL();
    cfg_.OpenAI.Model = "m";
    cfg_.Tidewell.WsURL = WsURL(server);
    cfg_.Tidewell.APIKey = hub_key;
    cfg_.Tidewell.Channel = "#general";
    cfg_.Tidewell.Username = "Vela";
    cfg_.SystemPrompt = "be brief";
    cfg_.WikiRoot = dir_.path().string();
    hub::AgentOptions options;
    options.first_retry_delay = 10ms;
    options.max_retry_delay = 20ms;
    agent_ = std::make_unique<hub::AgentService>(cfg_, hub::Toolbox{}, options);
    runner_ = std::jthread([this] { (void)agent_->Run(); });
  }

  fakes::TempDir dir_;
  fakes::FakeModel model_;
  config::Config cfg_;
  std::unique_ptr<hub::AgentService> agent_;
  std::jthread runner_;
};

TEST_F(HubTest, AgentAnswersAParticipantAndTheHistoryKeepsTheExchange) {
  ServerOptions o;
  o.hub_key = "hub-key";
  auto server = StartServer(o);
  StartAgent(*server, "hub-key");
  // The single participant is the agent.
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 1; }));

  model_.Push(fakes::ModelReply::Stream({fakes::ReasoningChunk("let me see"), fakes::ContentChunk("| a | b |\n"),
                                         fakes::ContentChunk("|---|---|\n| 1 | 2 |", "stop")}));
  auto browser = WsClient::Dial(WsURL(*server));
  ASSERT_TRUE(browser) << browser.error().text();
  WsClient& b = **browser;
  ASSERT_TRUE(b.Join("general"));
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 2; }));
  ASSERT_TRUE(b.Chat("s1", "table please"));

  auto got = b.Until("s1", "finished");
  ASSERT_FALSE(got.empty());
  std::vector<std::string> statuses;
  for (const auto& e : got) {
    statuses.push_back(Status(e));
    // Addressed to the browser by the participant ID the hub gave it, from
    // the agent's.
    EXPECT_EQ(e["to"], json::array({b.id}));
    EXPECT_EQ(e["from"], agent_->participantID());
  }
  // One thinking status, then the reasoning piece, then one reply per content piece, then
  // finished. The reply indexes 0 and 1 number the pieces in order.
  EXPECT_EQ(statuses, (std::vector<std::string>{"thinking", "reasoning", "reply", "reply", "finished"}));
  EXPECT_EQ(got[2]["payload"]["data"]["index"], 0);
  EXPECT_EQ(got[3]["payload"]["data"]["index"], 1);
  ASSERT_EQ(model_.RequestCount(), 1u);
  EXPECT_NE(model_.Requests()[0].body.find("table please"), std::string::npos);

  httplib::Client http("127.0.0.1", server->port());
  // %23 is the URL-encoded '#', so this is channel #general, authorised by the hub key in the
  // query.
  auto res = http.Get("/api/history/%23general/s1?api_key=hub-key");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json body = json::parse(res->body);
  EXPECT_EQ(body["data"]["session_id"], "s1");
  // The assistant message is the content pieces joined together; the reasoning is not kept.
  EXPECT_EQ(body["data"]["messages"], json::parse(R"([{"role":"user","content":"table please"},
      {"role":"assistant","content":"| a | b |\n|---|---|\n| 1 | 2 |"}])"));
  // An unknown session gives 404 with no key at all, since this server has no page key and the
  // request comes from loopback. A wrong hub key gives 401.
  EXPECT_EQ(http.Get("/api/history/%23general/unknown")->status, 404);
  EXPECT_EQ(http.Get("/api/history/%23general/s1?api_key=wrong")->status, 401);

  // A stop request reaches the agent through the hub: the reply ends with
  // "finished" and no error.
  model_.Push(fakes::ModelReply::EventStream().Event(fakes::ContentChunk("slow")).Hang());
  ASSERT_TRUE(b.Chat("s1", "go on"));
  auto first = b.Until("s1", "reply");
  ASSERT_FALSE(first.empty());
  // A null "to" sends the stop request to the channel, where the agent is.
  ASSERT_TRUE(b.Send({{"channel", "#general"},
                      {"session_id", "s1"},
                      {"to", nullptr},
                      {"payload", {{"type", "stop_stream"}, {"data", json::object()}}}}));
  auto rest = b.Until("s1", "finished");
  ASSERT_FALSE(rest.empty());
  for (const auto& e : rest) EXPECT_NE(Status(e), "error");
  // Ends the stream the fake model is still holding open.
  model_.Release();
}

TEST_F(HubTest, RelaysToAddresseesOrToTheChannel) {
  auto server = StartServer();
  auto a = WsClient::Dial(WsURL(*server));
  auto b = WsClient::Dial(WsURL(*server));
  auto c = WsClient::Dial(WsURL(*server));
  ASSERT_TRUE(a && b && c);
  // "#general" and "general" name one channel.
  ASSERT_TRUE((*a)->Join("#general") && (*b)->Join("general") && (*c)->Join("elsewhere"));
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 3; }));
  // The hub assigns each connection its own ID.
  EXPECT_NE((*a)->id, (*b)->id);

  // To the channel: b gets it with the hub's word on the sender; c, in
  // another channel, and a, the sender, do not.
  ASSERT_TRUE((*a)->Chat("s", "to all"));
  auto m = (*b)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["from"], (*a)->id);
  EXPECT_EQ((*m)["payload"]["data"]["content"], "to all");
  // To a participant by ID, whatever its channel; unknown IDs are skipped.
  ASSERT_TRUE((*a)->Chat("s", "to c", json::array({(*c)->id, "nobody"})));
  m = (*c)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["payload"]["data"]["content"], "to c");
  // Not JSON, no payload, a bad "to": dropped; the connection stays.
  ASSERT_TRUE((*a)->Send("not json"));
  ASSERT_TRUE((*a)->Send(json{{"type", "hello"}}));
  ASSERT_TRUE((*a)->Send(json{{"to", "b"}, {"payload", {{"type", "chat"}}}}));
  ASSERT_TRUE((*a)->Chat("s", "last"));
  // The next thing b receives is "last", so none of the three was passed on.
  m = (*b)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["payload"]["data"]["content"], "last");
  // Neither the sender nor the participant in the other channel received anything.
  EXPECT_FALSE((*a)->Next(100ms));
  EXPECT_FALSE((*c)->Next(100ms));
}

TEST_F(HubTest, KeysRefusedAndAccepted) {
  ServerOptions keyed;
  keyed.key = "page-key";
  keyed.hub_key = "hub-key";
  auto with_key = StartServer(keyed);
  ServerOptions open;
  open.hub_key = "hub-key";
  auto without_key = StartServer(open);
  struct Case {
    Server* server;
    std::string query, bearer;
    bool ok;
  };
  // On the keyed server, the hub key as bearer or api_key, or the page key as key, is accepted;
  // anything else is refused.
  const Case cases[] = {
      {with_key.get(), "", "", false},
      {with_key.get(), "", "wrong", false},
      {with_key.get(), "", "hub-key", true},
      {with_key.get(), "?key=page-key", "", true},
      {with_key.get(), "?key=wrong", "", false},
      {with_key.get(), "?api_key=hub-key", "", true},
      // Without a page key a browser on this machine needs none, but a wrong
      // hub credential is still refused.
      {without_key.get(), "", "", true},
      {without_key.get(), "", "wrong", false},
      {without_key.get(), "", "hub-key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " bearer=" + c.bearer + (c.server == with_key.get() ? " keyed" : " open"));
    auto client = WsClient::Dial(WsURL(*c.server, c.query), c.bearer);
    EXPECT_EQ(bool(client), c.ok) << (client ? "" : client.error().text());
    httplib::Client http("127.0.0.1", c.server->port());
    httplib::Headers headers;
    if (!c.bearer.empty()) headers.emplace("Authorization", "Bearer " + c.bearer);
    // Turns "?key=…" into "&key=…" to follow the "?x=1" already in the history path.
    std::string q = c.query.empty() ? "" : "&" + c.query.substr(1);
    auto res = http.Get("/api/history/general/none?x=1" + q, headers);
    ASSERT_TRUE(res);
    // 404 means authorised but no such session; 401 means refused.
    EXPECT_EQ(res->status, c.ok ? 404 : 401);
  }
  // The page itself loads without a key: it asks for one.
  httplib::Client http("127.0.0.1", with_key->port());
  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Served with a Content-Security-Policy that limits scripts to the server's own origin.
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  auto info = http.Get("/api/info");
  ASSERT_TRUE(info);
  // /api/info tells the page that a key is needed.
  EXPECT_EQ(json::parse(info->body)["key_required"], true);
}

TEST(HubStart, OffLoopbackNeedsAKey) {
  ServerOptions o;
  o.listen = "0.0.0.0:0";
  // Listening on all interfaces without web.key is refused at start.
  auto refused = Server::Start(o);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("web.key is required"), std::string::npos);
  o.key = "k";
  EXPECT_TRUE(Server::Start(o));
  o.listen = "127.0.0.1";
  // An address without a port is refused too.
  EXPECT_FALSE(Server::Start(o));
}

// Sends raw bytes and reads until the server closes.
std::string RawExchange(const Server& server, const std::string& bytes) {
  boost::asio::ip::tcp::iostream s("127.0.0.1", std::to_string(server.port()));
  // A 10 s expiry bounds the read if the server never closes.
  s.expires_after(std::chrono::seconds(10));
  s << bytes << std::flush;
  return std::string(std::istreambuf_iterator<char>(s), {});
}

TEST(HubStart, WebSocketsOnlyFromOwnPagesOrPrograms) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string origin;
    std::string want;
  } cases[] = {
      {"", "HTTP/1.1 101"},  // a program (the agent sends no Origin)
      {"http://" + host, "HTTP/1.1 101"},
      {"http://evil.example", "HTTP/1.1 403"},
      {"http://localhost:" + std::to_string(server->port()), "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    boost::asio::ip::tcp::iostream s("127.0.0.1", std::to_string(server->port()));
    // The blank line ends the header block.
    s << req << "\r\n" << std::flush;
    std::string status;
    // Only the status line is read.
    std::getline(s, status);
    EXPECT_TRUE(status.starts_with(c.want)) << status;
  }
}

TEST(HubStart, HeadAnswersWithoutABody) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  // Two requests on one connection: the second answer must follow the first's headers directly.
  std::string got = RawExchange(*server,
                                "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /api/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // This marks the end of the HEAD response's headers. Had that answer carried a body, the next
  // bytes would not be the second status line.
  const auto first_end = got.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.substr(first_end + 4).starts_with("HTTP/1.1 200")) << got;
  // The body of /api/info carries the channel field.
  EXPECT_NE(got.find("\"channel\""), std::string::npos) << got;
}

TEST_F(HubTest, Bounds) {
  ServerOptions o;
  // A 300 ms idle time-out and at most four connections.
  o.limits.idle = 300ms;
  o.limits.connections = 4;
  auto server = StartServer(o);

  // A message of 32768 bytes passes; one byte more closes the connection
  // (with 1009, which the sender may not get to read before the reset).
  auto big = WsClient::Dial(WsURL(*server));
  auto peer = WsClient::Dial(WsURL(*server));
  ASSERT_TRUE(big && peer);
  ASSERT_TRUE((*big)->Join("general") && (*peer)->Join("general"));
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 2; }));
  json envelope = {{"channel", "#general"}, {"session_id", "s"}, {"payload", {{"type", "chat"}, {"data", {{"content", ""}}}}}};
  // The overhead is the size of the envelope with empty content. Content of 32768 − overhead bytes
  // therefore makes the serialized message exactly 32768 bytes.
  const std::size_t overhead = envelope.dump().size();
  envelope["payload"]["data"]["content"] = std::string(32768 - overhead, 'x');
  ASSERT_TRUE((*big)->Send(envelope));
  auto relayed = (*peer)->Next();
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["payload"]["data"]["content"].get<std::string>().size(), 32768 - overhead);
  envelope["payload"]["data"]["content"] = std::string(32769 - overhead, 'x');
  (void)(*big)->Send(envelope);
  // The oversized sender gets nothing back within 5 s and its client records an error. The peer
  // receives nothing, and the hub drops the sender.
  EXPECT_FALSE((*big)->Next(5s));
  EXPECT_FALSE((*big)->last_error.empty());
  EXPECT_FALSE((*peer)->Next(100ms));
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 1; }));
  (*peer)->Close();
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 0; }));

  // A peer that stops reading answers no pings and is dropped after the
  // idle time-out; a quiet peer that reads stays.
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  // A raw Beast stream that joins and then never reads, so pings sent to it go unanswered.
  beast::websocket::stream<boost::asio::ip::tcp::socket> mute(ioc);
  boost::asio::connect(mute.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server->port())));
  mute.handshake("127.0.0.1", "/ws");
  mute.write(boost::asio::buffer(std::string(R"({"type":"join","channel":"general"})")));
  auto quiet = WsClient::Dial(WsURL(*server));
  ASSERT_TRUE(quiet);
  ASSERT_TRUE((*quiet)->Join("general"));
  ASSERT_TRUE(fakes::WaitFor([&] { return server->participants() == 2; }));
  // 1500 ms is five 300 ms idle time-outs.
  EXPECT_FALSE((*quiet)->Next(1500ms));  // reads (and answers pings) for 5 idle time-outs
  // The mute peer was dropped; the quiet one remains.
  EXPECT_EQ(server->participants(), 1u);
  EXPECT_TRUE((*quiet)->last_error.empty()) << (*quiet)->last_error;

  // Connections past the limit are closed at once.
  std::vector<std::unique_ptr<httplib::Client>> held;
  std::vector<boost::asio::ip::tcp::socket> sockets;
  // One connection, the quiet client, is still open, so four more make five: one past the limit.
  for (int i = 0; i < 4; ++i) {
    sockets.emplace_back(ioc);
    boost::asio::connect(sockets.back(), resolver.resolve("127.0.0.1", std::to_string(server->port())));
  }
  char byte;
  boost::system::error_code ec;
  // The last new socket reads end of stream at once, because the server closed it.
  sockets.back().read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace web
