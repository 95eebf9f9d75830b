// The real vela binary as a chat assistant: `vela serve` against the fake hub
// and the fake model, ended by SIGTERM.
#include <signal.h>

#include <set>

#include <gtest/gtest.h>

#include "fakes/fake_hub.h"
#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Serve, AnswersAChatAndEndsWithStatusZeroOnSigterm) {
  fakes::TempDir dir;
  fakes::FakeHub hub("vela-pid");
  fakes::FakeModel model;
  // First round: the model reads a page by its path relative to the wiki
  // root, which serve has made its working directory and the guard's root.
  model.Push(fakes::ModelReply::Stream({fakes::ToolCallChunk("c1", "fs_read", R"({"path":"index.md"})"),
                                        fakes::FinishChunk("tool_calls")}));
  model.Push(fakes::ModelReply::Stream({fakes::ContentChunk("Hello"), fakes::ContentChunk(" there", "stop")}));
  dir.Write("config.yaml", "openai:\n  api_key: mk\n  base_url: " + model.BaseURL() +
                               "\n  model: m\n"
                               "tidewell:\n  ws_url: " + hub.ws_url() +
                               "\n  api_key: hub-secret-key\n  channel: \"#team\"\n  username: Vela\n"
                               "lib_dir: lib\nsystem_prompt: be brief\nknowledge_prompt: curate\nhistory_dir: history\n");
  fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, dir.path().string());
  ASSERT_TRUE(hub.WaitUntil([](const auto& all) { return !all.empty(); }, 60s)) << vela.Stderr();
  EXPECT_EQ(hub.received()[0].text, R"({"type":"join","channel":"team"})");

  ASSERT_TRUE(hub.SendChat("s1", "u1", "hi", "alice", "#team"));
  ASSERT_TRUE(hub.WaitForStatus("s1", "finished", 30s)) << fakes::TempDir::Read(dir / "logs/log");
  std::vector<std::string> got;
  for (const auto& e : hub.Envelopes("s1")) {
    got.push_back(e["payload"]["data"]["status"].get<std::string>() + ":" +
                  e["payload"]["data"]["content"].get<std::string>());
    EXPECT_EQ(e["from"], "vela-pid");
    EXPECT_EQ(e["from_username"], "Vela");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"thinking:💭 正在思考...", "reply:Hello", "reply: there", "finished:"}));
  // The session's history file holds the exchange.
  EXPECT_NE(fakes::TempDir::Read(dir / "history/u1/s1.jsonl").find("Hello there"), std::string::npos);
  // The offered tools are the knowledge tools and the file tools.
  auto request = model.Requests().at(0).json;
  std::set<std::string> tools;
  for (const auto& t : request["tools"]) tools.insert(t["function"]["name"].get<std::string>());
  EXPECT_EQ(tools, (std::set<std::string>{"fs_edit", "fs_grep", "fs_read", "fs_write", "list_products",
                                          "product_documents", "save_knowledge", "search_knowledge"}));
  // The tool result that went back to the model holds the seeded page.
  const auto requests = model.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const nlohmann::json& second = requests[1].json["messages"];
  const nlohmann::json& tool_result = second[second.size() - 1];
  EXPECT_EQ(tool_result["role"], "tool");
  EXPECT_NE(tool_result["content"].dump().find("Wiki 目录索引"), std::string::npos) << tool_result.dump();

  vela.Signal(SIGTERM);
  EXPECT_EQ(vela.Wait(30s), 0) << vela.Stderr();
  std::string log = fakes::TempDir::Read(dir / "logs/log");
  EXPECT_NE(log.find("Shutdown signal received, closing connection..."), std::string::npos);
  EXPECT_NE(log.find("[ClientManager] All clients cleared"), std::string::npos);
  EXPECT_EQ(log.find("hub-secret-key"), std::string::npos);
}

}  // namespace
