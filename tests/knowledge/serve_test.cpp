// The real `vela serve` with the knowledge processor, against the fake hub
// and one fake model that plays both the chat model (streamed answers) and
// the knowledge agent (whole answers, told apart by its system prompt), each
// with scripted tool calls.
#include <signal.h>

#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_hub.h"
#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The knowledge agent's system prompt, passed to vela as knowledge_prompt; IsAgent looks for it in
// a request's first message to tell agent requests from chat requests, so no chat message may
// contain it.
constexpr std::string_view kAgentPrompt = "KNOWLEDGE-AGENT-PROMPT";

std::string Dump(const json& message) { return message.dump(); }

// The first message is serialized whole before the search, so the prompt is found whatever field
// holds it; a request with no messages counts as a chat request.
bool IsAgent(const fakes::RecordedRequest& r) {
  const json& messages = r.json["messages"];
  return !messages.empty() && Dump(messages[0]).find(kAgentPrompt) != std::string::npos;
}

// Counts the tool-role messages, which the scripts use as the step number of a conversation: 0
// before any tool ran, 1 after the first result, and so on.
int ToolResults(const fakes::RecordedRequest& r) {
  int n = 0;
  for (const auto& m : r.json["messages"]) n += m["role"] == "tool";
  return n;
}

// The text of the last message of a request with this role.
std::string Last(const fakes::RecordedRequest& r, const std::string& role) {
  const json& messages = r.json["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != role) continue;
    const json& content = (*it)["content"];
    // Content is either a plain string or an array of parts; parts without a "text" key add
    // nothing, so a message with no text parts yields "".
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    for (const auto& part : content) text += part.value("text", "");
    return text;
  }
  // No message with that role gives "", which contains none of the script keywords.
  return "";
}

// Chat replies are streamed: one tool-call chunk whose id is "call-" plus the tool name, then a
// finish chunk with reason tool_calls.
fakes::ModelReply ChatToolCall(const std::string& name, const json& args) {
  return fakes::ModelReply::Stream(
      {fakes::ToolCallChunk("call-" + name, name, args.dump()), fakes::FinishChunk("tool_calls")});
}
fakes::ModelReply ChatAnswer(const std::string& text) {
  return fakes::ModelReply::Stream({fakes::ContentChunk(text, "stop")});
}
// Agent replies are whole JSON bodies rather than streams: empty content and one tool call whose
// id is "a-" plus the tool name.
fakes::ModelReply AgentToolCall(const std::string& name, const json& args) {
  return fakes::ModelReply::Json(
      fakes::WholeReply("", "tool_calls", {fakes::ToolCallJSON("a-" + name, name, args.dump())}));
}

// The chat model's side: the user's words pick the tool; after the tool
// result it answers.
fakes::ModelReply ChatScript(const fakes::RecordedRequest& r) {
  const std::string user = Last(r, "user");
  const int tools = ToolResults(r);
  // Each keyword branch also needs tools == 0, so once the tool result is back the same user text
  // falls through to the plain answer instead of calling the tool again.
  if (user.find("记录一下") != std::string::npos && tools == 0) {
    return ChatToolCall("save_knowledge", {{"category", "entity"},
                                           {"title", "X1 路由器"},
                                           {"content", "X1 路由器有 8 个千兆网口。"},
                                           {"tags", "网络,路由器"}});
  }
  if (user.find("查找") != std::string::npos && tools == 0) return ChatToolCall("search_knowledge", {{"query", "X1"}});
  // Listing products takes two tool steps: list_products at step 0, product_documents for slug x1
  // at step 1, then the final answer at step 2.
  if (user.find("列出产品") != std::string::npos) {
    if (tools == 0) return ChatToolCall("list_products", json::object());
    if (tools == 1) return ChatToolCall("product_documents", {{"slug", "x1"}});
  }
  return ChatAnswer("好的");
}

class ServeKnowledge : public ::testing::Test {
 protected:
  // Creates the knowledge base and its database with the full schema before vela is started, so
  // the process finds it ready.
  void SetUp() override {
    wiki = dir / "data/knowledge-base";
    fs::create_directories(wiki);
    auto opened = store::DB::Open((wiki / "knowledge.db").string());
    ASSERT_TRUE(opened);
    db = *opened;
    ASSERT_TRUE(store::initDatabase(*db));
    // The agent's sqlite_exec would switch the file to write-ahead logging
    // itself; doing it here keeps this test's polling reads from blocking
    // that switch (the tool does not wait for a busy database).
    ASSERT_TRUE(db->ExecScript("PRAGMA journal_mode=WAL"));
  }
  // The model is released before vela gets SIGTERM, and vela must then exit with status 0 within
  // 60 s; its stderr is printed otherwise.
  void TearDown() override {
    model.Release();
    if (vela) {
      vela->Signal(SIGTERM);
      EXPECT_EQ(vela->Wait(60s), 0) << vela->Stderr();
    }
  }
  // Points both the model endpoint and the hub at the fakes and sets knowledge_poll_ms to 20 so
  // the processor picks up sources quickly; `extra` is appended as-is, so it adds top-level YAML
  // keys.
  void Start(const std::string& extra = "") {
    dir.Write("config.yaml", "openai:\n  api_key: mk\n  base_url: " + model.BaseURL() +
                                 "\n  model: m\n"
                                 "tidewell:\n  ws_url: " + hub.ws_url() +
                                 "\n  api_key: hk\n  channel: \"#team\"\n  username: Vela\n"
                                 "lib_dir: lib\nsystem_prompt: chat\nknowledge_prompt: " + std::string(kAgentPrompt) +
                                 "\nhistory_dir: history\ndoc_server_base_url: http://docs.test:8080/\n"
                                 "knowledge_poll_ms: 20\n" + extra);
    vela = std::make_unique<fakes::Process>(std::vector<std::string>{VELA_BINARY, "-c", "config.yaml", "serve"},
                                            dir.path().string());
    // The hub seeing any traffic at all is taken as the sign that vela is up; after 60 s without
    // it the test stops and shows vela's stderr.
    ASSERT_TRUE(hub.WaitUntil([](const auto& all) { return !all.empty(); }, 60s)) << vela->Stderr();
  }
  // A failed ASSERT here only returns from this helper; the calling test carries on, though gtest
  // still marks it failed.
  void Exec(const std::string& sql, const std::vector<store::Value>& args = {}) {
    auto r = db->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // `where` is pasted into the SQL as it stands, so callers quote their own literals; no matching
  // row gives an empty Record.
  store::Record Source(const std::string& where) {
    auto r = db->Query("SELECT * FROM knowledge_sources WHERE " + where);
    if (!r || r->records.empty()) return {};
    return r->records.front();
  }
  bool WaitForSource(const std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // An empty Record has no "id", which is how "no row yet" is told apart; the loop polls every
    // 20 ms for up to 60 s.
    while (!Source(where).Has("id")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The tool results the chat model was given, in order.
  std::vector<std::string> ChatToolResults() {
    std::vector<std::string> out;
    for (const auto& r : model.Requests()) {
      // Only chat requests whose last message is a tool result count, so each tool result appears
      // once, in request order; agent requests and requests without messages, such as embeddings,
      // are skipped.
      if (!r.json.contains("messages") || IsAgent(r) || r.json["messages"].back()["role"] != "tool") continue;
      out.push_back(Last(r, "tool"));
    }
    return out;
  }
  // vela's log file, attached to failing assertions to show what the processor did.
  std::string Log() { return fakes::TempDir::Read(dir / "logs/log"); }

  fakes::TempDir dir;
  fs::path wiki;
  std::shared_ptr<store::DB> db;
  fakes::FakeHub hub{"vela-pid"};
  fakes::FakeModel model;
  std::unique_ptr<fakes::Process> vela;
};

TEST_F(ServeKnowledge, SavedNoteBecomesAPageThatSearchFinds) {
  model.OnChat([](const fakes::RecordedRequest& r) {
    if (!IsAgent(r)) return ChatScript(r);
    // The knowledge agent: read the raw file, write the page, index it, finish.
    static const std::regex id_line("来源ID: (\\S+)");
    std::smatch m;
    const std::string prompt = Last(r, "user");
    const std::string id = std::regex_search(prompt, m, id_line) ? m[1].str() : "?";
    // The agent script, one step per tool result: read the raw file, write the page, run the SQL,
    // then a final text answer, so a full run makes four agent requests.
    switch (ToolResults(r)) {
      case 0:
        return AgentToolCall("fs_read", {{"path", "raw/chat/" + id + ".md"}});
      case 1:
        return AgentToolCall("fs_write", {{"path", "entities/product/x1.md"}, {"content", "# X1 路由器\n\n8 个千兆网口。\n"}});
      case 2:
        // The sql argument is an array of two statements; the UPDATE only takes effect if
        // inserting the page created a wiki_index row, and the search result later in this test
        // carries this summary.
        return AgentToolCall(
            "sqlite_exec",
            {{"path", "knowledge.db"},
             {"sql",
              {"INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) VALUES ('wiki-x1', 'entity', "
               "'product', 'X1 路由器', 'x1', 'entities/product/x1.md')",
               "UPDATE wiki_index SET summary = '8 口千兆路由器' WHERE page_id = 'wiki-x1'"}}});
      default:
        return fakes::ModelReply::Json(fakes::WholeReply("整合完成"));
    }
  });
  Start();

  ASSERT_TRUE(hub.SendChat("s1", "u1", "记录一下 X1 路由器有 8 个千兆网口", "alice", "#team"));
  ASSERT_TRUE(hub.WaitForStatus("s1", "finished", 60s)) << Log();
  // The save tool's answer comes back at once, while the source is only queued and the agent has
  // not yet run.
  EXPECT_EQ(ChatToolResults().at(0), "知识「X1 路由器」已进入处理队列，我会尽快帮您整理到知识库中，请稍后查看。");

  // The save's raw file and row; then the agent's run ends it 'completed'.
  ASSERT_TRUE(WaitForSource("type = 'chat'")) << Log();
  const std::string id = Source("type = 'chat'").Str("id");
  EXPECT_THAT(id, ::testing::MatchesRegex("src-[0-9]+"));
  // The raw file is front matter with title, category, tags and source: chat, a blank line, then
  // the content with no trailing newline.
  EXPECT_EQ(fakes::TempDir::Read(wiki / ("raw/chat/" + id + ".md")),
            "---\ntitle: X1 路由器\ncategory: entity\ntags: 网络,路由器\nsource: chat\n---\n\nX1 路由器有 8 个千兆网口。");
  ASSERT_TRUE(WaitForSource("id = '" + id + "' AND processing_status = 'completed'")) << Log();
  // On completion the source row names the knowledge agent as the one that added it.
  EXPECT_EQ(Source("id = '" + id + "'").Str("added_by"), "knowledge-agent");
  EXPECT_EQ(fakes::TempDir::Read(wiki / "entities/product/x1.md"), "# X1 路由器\n\n8 个千兆网口。\n");

  // The agent's conversation: the source's prompt, the ten tools, and the
  // raw file's text in the result of its fs_read.
  std::vector<fakes::RecordedRequest> agent;
  for (const auto& r : model.Requests()) {
    if (IsAgent(r)) agent.push_back(r);
  }
  // Four agent requests: the first with no tool results, then one after each of fs_read, fs_write
  // and sqlite_exec.
  ASSERT_EQ(agent.size(), 4u);
  EXPECT_THAT(Last(agent[0], "user"), HasSubstr("来源ID: " + id + "\n"));
  EXPECT_THAT(Last(agent[0], "user"), HasSubstr("原始文件路径: raw/chat/" + id + ".md\n"));
  std::set<std::string> tools;
  for (const auto& t : agent[0].json["tools"]) tools.insert(t["function"]["name"].get<std::string>());
  EXPECT_EQ(tools, (std::set<std::string>{"fs_read", "fs_write", "fs_grep", "fs_edit", "sqlite_query", "sqlite_exec",
                                          "time_now", "http_request", "read_db_schema", "sandbox"}));
  EXPECT_EQ(agent[0].json["max_tokens"], 8192);
  // agent[1] is the request that follows fs_read, so its last tool message holds the raw file's
  // text; agent[3] follows sqlite_exec, whose result reports rows_affected.
  EXPECT_THAT(Last(agent[1], "tool"), HasSubstr("8 个千兆网口"));
  EXPECT_THAT(Last(agent[3], "tool"), HasSubstr("rows_affected"));
  // The run's history file is gone.
  EXPECT_TRUE(fs::is_empty(dir / "history/knowledge-agent"));

  // A search from another chat finds the page, with its absolute path.
  ASSERT_TRUE(hub.SendChat("s2", "u1", "查找 X1", "alice", "#team"));
  ASSERT_TRUE(hub.WaitForStatus("s2", "finished", 60s)) << Log();
  const auto results = ChatToolResults();
  ASSERT_EQ(results.size(), 2u);
  // One hit as a JSON array: the category is the page's own 'product', not the note's 'entity',
  // and the path is the absolute path under the wiki directory.
  EXPECT_EQ(results[1], R"([{"title":"X1 路由器","summary":"8 口千兆路由器","category":"product","path":")" +
                            (wiki / "entities/product/x1.md").string() + R"("}])");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Knowledge tools registered (search, save)"));
  EXPECT_THAT(log, HasSubstr("Knowledge Processor processed source successfully: " + id));
}

TEST_F(ServeKnowledge, AgentFailingFiveTimesLeavesTheSourceFailed) {
  model.OnChat([](const fakes::RecordedRequest& r) {
    if (!IsAgent(r)) return ChatScript(r);
    // Every agent call fails with HTTP 500, so every processing attempt fails.
    return fakes::ModelReply::Status(500, "agent unavailable");
  });
  // Inserted without a status before vela starts, so the processor finds it waiting.
  Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path) VALUES ('doc-1', 'document', 'd', 'raw/x.md')");
  Start();
  ASSERT_TRUE(WaitForSource("id = 'doc-1' AND processing_status = 'failed'")) << Log();
  const store::Record row = Source("id = 'doc-1'");
  // Attempts 1 to 4 each requeue the source as pending; the fifth marks it failed, leaving
  // retry_count at 5 and the model's error text in processing_error.
  EXPECT_EQ(row.Int("retry_count"), 5);
  EXPECT_THAT(row.Str("processing_error"), HasSubstr("agent unavailable"));
  const std::string log = Log();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_THAT(log, HasSubstr(fmt::format("Source doc-1 processing failed (attempt {}/5), requeued as pending", attempt)));
  }
  EXPECT_THAT(log, HasSubstr("Source doc-1 failed permanently after 5 retries: "));
}

TEST_F(ServeKnowledge, ChatToolsAnswerWhileTheAgentIsBusy) {
  // A product page linked to a converted document and to a git file.
  Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) VALUES "
       "('wiki-x1', 'entity', 'product', 'X1 路由器', 'x1', 'entities/product/x1.md')");
  // doc-1 has an original file path; git-2 has none, and its raw path begins with "/".
  Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path, original_file_path, processing_status, added_at) "
       "VALUES ('doc-1', 'document', 'X1 手册', 'raw/document/doc-1/x1.md', '/documents/X1.pdf', 'completed', "
       "'2025-03-07 09:05:00'), ('git-2', 'git', 'README', '/raw/git/git-2/README.md', NULL, 'completed', "
       "'2025-03-08 10:00:00')");
  Exec("INSERT INTO knowledge_doc_links (source_id, page_id) VALUES ('doc-1', 'wiki-x1'), ('git-2', 'wiki-x1')");
  // A pending source whose integration never ends while the test runs.
  Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path) VALUES ('slow-1', 'chat', 's', 'raw/s.md')");
  model.OnChat([](const fakes::RecordedRequest& r) {
    if (!IsAgent(r)) return ChatScript(r);
    // Agent replies open an event stream that never finishes, so slow-1 stays in processing for
    // the whole test.
    return fakes::ModelReply::EventStream().Hang();
  });
  Start();
  ASSERT_TRUE(WaitForSource("id = 'slow-1' AND processing_status = 'processing'")) << Log();
  // The agent's request has reached the model, so the agent is busy before any chat starts.
  ASSERT_TRUE(model.WaitForRequests(1, 30s));

  ASSERT_TRUE(hub.SendChat("s1", "u1", "列出产品", "alice", "#team"));
  ASSERT_TRUE(hub.WaitForStatus("s1", "finished", 60s)) << Log();
  ASSERT_TRUE(hub.SendChat("s2", "u1", "查找 X1", "alice", "#team"));
  ASSERT_TRUE(hub.WaitForStatus("s2", "finished", 60s)) << Log();
  const auto results = ChatToolResults();
  ASSERT_EQ(results.size(), 3u);
  // doc_count counts both sources linked to the page through knowledge_doc_links.
  EXPECT_EQ(results[0], R"({"items":[{"id":"wiki-x1","name":"X1 路由器","slug":"x1","doc_count":2}],"page":1,"total":1})");
  const json docs = json::parse(results[1]);
  ASSERT_EQ(docs.size(), 2u);
  // git-2, added later, comes first. Its download_url is doc_server_base_url joined to
  // raw_file_path because original_file_path is NULL; the base's trailing "/" and the path's
  // leading "/" still yield a single slash.
  EXPECT_EQ(docs[0]["download_url"], "http://docs.test:8080/raw/git/git-2/README.md");
  EXPECT_EQ(docs[1]["download_url"], "http://docs.test:8080/documents/X1.pdf");
  EXPECT_EQ(docs[1]["added_at"], "2025-03-07 09:05:00");
  // Answered from the index, not after a time-out behind the agent.
  EXPECT_THAT(results[2], HasSubstr((wiki / "entities/product/x1.md").string()));
  // slow-1 still being in processing shows that the chat tools answered without waiting for the
  // agent's run to end.
  EXPECT_EQ(Source("id = 'slow-1'").Str("processing_status"), "processing");
}

TEST_F(ServeKnowledge, PageWrittenByTheAgentIsEmbeddedAndFoundByMeaning) {
  // A page from before, without a vector, and a source the agent turns into
  // a second page.
  dir.Write("data/knowledge-base/entities/product/p3.md", "Laser printing with toner, forty pages per minute.");
  Exec("INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) VALUES "
       "('wiki-p3', 'entity', 'product', 'Printer P3', 'p3', 'entities/product/p3.md')");
  Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path) VALUES ('doc-1', 'document', 'G7', 'raw/g7.md')");
  // Embedding requests are answered through HashEmbeddingsReply, so vectors depend only on the
  // request.
  model.OnEmbeddings([](const fakes::RecordedRequest& r) { return fakes::HashEmbeddingsReply(r); });
  model.OnChat([](const fakes::RecordedRequest& r) {
    if (!IsAgent(r)) {
      // The chat side searches only at step 0 and only when the user's words contain 端口; the query
      // is English and has no words in common with either page's index entries.
      if (ToolResults(r) == 0 && Last(r, "user").find("端口") != std::string::npos) {
        return ChatToolCall("search_knowledge", {{"query", "gigabit trunking ports"}});
      }
      return ChatAnswer("好的");
    }
    switch (ToolResults(r)) {
      case 0:
        return AgentToolCall("fs_write", {{"path", "entities/product/g7.md"},
                                          {"content", "The unit offers eight gigabit ports with VLAN trunking."}});
      case 1:
        return AgentToolCall(
            "sqlite_exec",
            {{"path", "knowledge.db"},
             {"sql",
              {"INSERT INTO wiki_pages (id, page_type, category, title, slug, file_path) VALUES ('wiki-g7', 'entity', "
               "'product', 'Gateway G7', 'g7', 'entities/product/g7.md')",
               "UPDATE wiki_index SET summary = '网关' WHERE page_id = 'wiki-g7'"}}});
      default:
        return fakes::ModelReply::Json(fakes::WholeReply("整合完成"));
    }
  });
  // The extra YAML adds an embedding section, which turns on the embeddings poller with this model
  // and 64 dimensions.
  Start("embedding:\n  model: fake-embed\n  dimensions: 64\n");

  // The poller gives both pages a vector of the configured model, the new one
  // from its title and its file.
  const auto embedded = [&](const std::string& page) {
    // A page counts as embedded only once its wiki_embeddings row names the configured model and
    // dimension count.
    auto r = db->Query("SELECT model, dimensions FROM wiki_embeddings WHERE page_id = ?", {page});
    return r && !r->records.empty() && r->records.front().Str("model") == "fake-embed" &&
           r->records.front().Int("dimensions") == 64;
  };
  ASSERT_TRUE(fakes::WaitFor([&] { return embedded("wiki-g7") && embedded("wiki-p3"); }, 60s)) << Log();
  bool fromFile = false;
  for (const auto& r : model.Requests()) {
    if (r.path != "/v1/embeddings") continue;
    EXPECT_EQ(r.json["model"], "fake-embed");
    EXPECT_EQ(r.json["dimensions"], 64);
    // The new page's embedding input is its title, a blank line, then the text the agent wrote to
    // its file.
    fromFile |= r.json["input"] == "Gateway G7\n\nThe unit offers eight gigabit ports with VLAN trunking.";
  }
  EXPECT_TRUE(fromFile);

  // The query shares no word with any title, tag or summary.
  ASSERT_TRUE(hub.SendChat("s1", "u1", "哪个设备有千兆端口", "alice", "#team"));
  ASSERT_TRUE(hub.WaitForStatus("s1", "finished", 60s)) << Log();
  const auto results = ChatToolResults();
  ASSERT_EQ(results.size(), 1u);
  const json hits = json::parse(results[0]);
  // Both pages come back with G7 ranked first, and the log reports a vector search, since no
  // keyword could have matched.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (json{{"title", "Gateway G7"}, {"summary", "网关"}, {"category", "product"},
                           {"path", (wiki / "entities/product/g7.md").string()}}));
  EXPECT_EQ(hits[1]["title"], "Printer P3");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Pending embeddings poller started"));
  EXPECT_THAT(log, HasSubstr("Embedding stored for page: wiki-g7 (Gateway G7)"));
  EXPECT_THAT(log, HasSubstr("Vector search returned 2 results"));
}

}  // namespace
