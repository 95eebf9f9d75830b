// The pages in headless Chromium (tests/web/browser, puppeteer-core), against
// the web server and the real agent answering from a fake model.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "act/log.h"
#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"
#include "hub/agent_service.h"
#include "store/schema.h"
#include "web/seed.h"
#include "web/server.h"

namespace web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The scripts and their node_modules live in the source tree; Chromium is looked for only at this
// path.
const fs::path kScripts = fs::path(VELA_SOURCE_DIR) / "tests/web/browser";
const char* kChromium = "/usr/bin/chromium";

// The text of the last user message of a chat request.
std::string LastUserText(const nlohmann::json& request) {
  // Walks the messages from the end. Content is either a string or a list of parts; for a list,
  // the first part's text is taken, or empty when it has none.
  const auto& messages = request["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    const auto& c = (*it)["content"];
    return c.is_string() ? c.get<std::string>() : c[0].value("text", "");
  }
  return "";
}

// Scripted model replies keyed by the last user text; anything else is echoed back after a prefix.
fakes::ModelReply Answer(const fakes::RecordedRequest& r) {
  const std::string q = LastUserText(r.json);
  if (q == "table please") {
    return fakes::ModelReply::Stream({fakes::ReasoningChunk("先查一下"), fakes::ContentChunk("结果如下：\n\n"),
                                      fakes::ContentChunk("| 名称 | 数量 |\n|---|---|\n"),
                                      fakes::ContentChunk("| 甲 | 1 |\n| 乙 | 2 |\n", "stop")});
  }
  if (q == "slow please") {
    // Streams one piece and then hangs until the model is released.
    return fakes::ModelReply::EventStream().Event(fakes::ContentChunk("慢慢来……")).Hang();
  }
  if (q == "products") {
    // Two product links calling createMesg: one uses double-quoted attributes, the other
    // single-quoted attributes with escaped quotes in the argument.
    return fakes::ModelReply::Stream(
        {fakes::ContentChunk("产品：\n\n- <a href=\"#\" onclick=\"createMesg('Widget X')\">Widget X</a>\n"),
         fakes::ContentChunk("- <a href='#' onclick='createMesg(\"Gadget \\\"Y\\\"\")'>Gadget</a>\n", "stop")});
  }
  if (q == "evil") {
    // Markup and a link that each set window.__pwned to a different value, so the value seen tells
    // which of them ran.
    return fakes::ModelReply::Stream(
        {fakes::ContentChunk("看图 <img src=x onerror=\"window.__pwned=1\"> 和 <script>window.__pwned=2</script>\n\n"),
         fakes::ContentChunk("[点我](javascript:window.__pwned=3) <a href=\"#\" onclick=\"window.__pwned=4\">x</a>",
                             "stop")});
  }
  return fakes::ModelReply::Stream({fakes::ContentChunk("你说：" + q, "stop")});
}

TEST(Browser, ChatAndKnowledgePages) {
  if (!fs::exists(kScripts / "node_modules/puppeteer-core") || !fs::exists(kChromium)) {
    constexpr const char* kMissing =
        "headless browser tests need chromium and tests/web/browser/node_modules: run scripts/install-deps";
    // scripts/test installs both, so in CI a missing browser is a broken set-up, not a reason to skip.
    if (std::getenv("CI") != nullptr) FAIL() << kMissing;
    GTEST_SKIP() << kMissing;
  }
  // A null writer discards log output during the run.
  act::SetLogWriter(nullptr);
  fakes::TempDir dir;
  fakes::FakeModel model;
  model.OnChat(Answer);
  auto db = store::DB::Open((dir / "k.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(store::initDatabase(**db));
  testing::Seed(**db, dir);
  ServerOptions o;
  o.db = *db;
  o.wiki_root = (dir / "wiki").string();
  // The search stub returns one hit whose summary echoes the query.
  o.search = [](std::stop_token, const std::string& q) -> act::Result<std::string> {
    return nlohmann::json::array({{{"title", "Widget"}, {"summary", "找到：" + q}, {"category", "products"}, {"path", "/w/p.md"}}})
        .dump();
  };
  // Port 0 lets the system pick a free port, which is read back for the agent's WebSocket URL.
  o.listen = "127.0.0.1:0";
  o.channel = "#general";
  o.hub_key = "hub-key";
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().text();

  config::Config cfg;
  cfg.OpenAI.APIKey = "mk";
  cfg.OpenAI.BaseURL = model.BaseURL();
  cfg.OpenAI.Model = "m";
  cfg.Tidewell.WsURL = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/ws";
  cfg.Tidewell.APIKey = "hub-key";
  cfg.Tidewell.Channel = "#general";
  cfg.Tidewell.Username = "Vela";
  cfg.SystemPrompt = "be brief";
  cfg.WikiRoot = dir.path().string();
  hub::AgentService agent(cfg, hub::Toolbox{});
  std::jthread runner([&] { (void)agent.Run(); });
  // The agent must have joined the hub before the browser script starts chatting.
  ASSERT_TRUE(fakes::WaitFor([&] { return (*server)->participants() == 1; }));

  fakes::Process node({"/usr/bin/env", "node", (kScripts / "chat.test.mjs").string(), "--url", (*server)->BaseURL(),
                       "--shots", VELA_SCREENSHOT_DIR, "--chromium", kChromium},
                      kScripts.string());
  auto status = node.Wait(240s);
  // Releases the hanging replies first, so the agent's shutdown does not wait on them.
  model.Release();
  agent.Shutdown();
  runner.join();
  EXPECT_EQ(status, 0) << node.Stdout() << node.Stderr();
  // Prints the script's own report into the test output.
  std::printf("%s", node.Stdout().c_str());
  act::SetLogWriter(act::StderrSink());
}

}  // namespace
}  // namespace web
