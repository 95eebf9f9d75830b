// The chat knowledge tools against a stand-in processor: the requests they
// build, the answers they pass on, their time-outs.
#include "knowledge/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "openai/request.h"
#include "store/schema.h"

namespace {

using namespace std::chrono_literals;
using knowledge::KnowledgeRequest;
using knowledge::KnowledgeResponse;

// Records every request and answers with `answer` (no answer when unset).
class FakeSink : public knowledge::RequestSink {
 public:
  // Copies the request under the lock; if an answer is set and the request has a reply queue, it
  // sends a copy of the answer carrying the request's ID. With no answer set, nothing is ever sent
  // back, which drives the time-out cases.
  void SubmitRequest(std::shared_ptr<KnowledgeRequest> request) override {
    std::lock_guard lock(mu);
    requests.push_back(*request);
    if (answer && request->ReplyTo) {
      KnowledgeResponse r = *answer;
      r.ID = request->ID;
      request->ReplyTo->TrySend(r);
    }
  }
  std::mutex mu;
  std::vector<KnowledgeRequest> requests;  // guarded by mu
  // Set before any tool runs and only read after that, so it is used outside mu.
  std::optional<KnowledgeResponse> answer;
};

// Properties come back from nlohmann::json sorted by key, so each params list is alphabetical
// while required keeps its declared order; a tool without a "required" key gets an empty list.
TEST(ChatTools, DeclarationsInOrder) {
  auto sink = std::make_shared<FakeSink>();
  struct Want {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> required;
  } want[] = {
      {"search_knowledge", {"limit", "query"}, {"query"}},
      {"save_knowledge", {"category", "content", "tags", "title"}, {"category", "title", "content"}},
      {"list_products", {"page", "page_size", "product"}, {}},
      {"product_documents", {"slug"}, {"slug"}},
  };
  auto tools = knowledge::ChatTools(sink);
  ASSERT_EQ(tools.size(), 4u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    // Goes through dump and parse so the declaration can be inspected as nlohmann::json.
    nlohmann::json decl = nlohmann::json::parse(openai::ToJSON(tools[i].Declaration()).dump());
    EXPECT_EQ(decl["type"], "function");
    EXPECT_EQ(decl["function"]["name"], want[i].name);
    std::vector<std::string> params;
    for (const auto& [k, v] : decl["function"]["parameters"]["properties"].items()) params.push_back(k);
    EXPECT_EQ(params, want[i].params);
    std::vector<std::string> required;
    if (decl["function"]["parameters"].contains("required")) {
      for (const auto& r : decl["function"]["parameters"]["required"]) required.push_back(r);
    }
    EXPECT_EQ(required, want[i].required);
  }
  // The list_products description has to contain this exact HTML link markup.
  nlohmann::json list = nlohmann::json::parse(openai::ToJSON(tools[2].Declaration()).dump());
  EXPECT_THAT(list["function"]["description"].get<std::string>(),
              ::testing::HasSubstr("<a href=\"#\" onclick=\"createMesg('产品名称')\">产品名称</a>"));
  EXPECT_EQ(list["function"]["parameters"]["properties"]["page_size"]["type"], "integer");
}

TEST(ChatTools, RequestsCarryTheirParameters) {
  auto sink = std::make_shared<FakeSink>();
  // Fields in order: an empty ID that the sink overwrites, success, the text the tool returns, and
  // an error.
  sink->answer = KnowledgeResponse{"", true, "结果", ""};
  auto tools = knowledge::ChatTools(sink);
  struct Case {
    std::size_t tool;
    std::string args;
    std::string type, prefix;
    nlohmann::json params;
  } cases[] = {
      {0, R"({"query":"vlan"})", "search", "search-", {{"query", "vlan"}, {"limit", 0}}},
      {0, R"({"query":"vlan","limit":3})", "search", "search-", {{"query", "vlan"}, {"limit", 3}}},
      {2, R"({"page":0,"page_size":-3})", "list", "list-", {{"product", ""}, {"page", 1}, {"page_size", 20}}},
      {2, R"({"product":"X","page":2,"page_size":50})", "list", "list-", {{"product", "X"}, {"page", 2}, {"page_size", 50}}},
      {3, R"({"slug":"x1"})", "doc_list", "doclist-", {{"slug", "x1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = tools[c.tool].Exec({}, c.args);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "结果");
    std::lock_guard lock(sink->mu);
    const KnowledgeRequest& r = sink->requests.back();
    EXPECT_EQ(r.Type, c.type);
    // Each request ID is its type's prefix followed by digits; doc_list uses "doclist-".
    EXPECT_THAT(r.ID, ::testing::MatchesRegex(c.prefix + "[0-9]+"));
    EXPECT_EQ(r.Params, c.params);
    // Exec is given no chat context, so session and user stay empty.
    EXPECT_TRUE(r.SessionID.empty());
    EXPECT_TRUE(r.UserID.empty());
  }
}

TEST(ChatTools, FailedAnswersAndTimeOuts) {
  auto answering = std::make_shared<FakeSink>();
  answering->answer = KnowledgeResponse{"", false, "", "缺少产品 slug 参数"};
  auto silent = std::make_shared<FakeSink>();
  // A 20 ms time-out keeps the cases with the silent sink short: each of those tools fails with
  // its own time-out text, while the answering sink's error text is passed on as the tool's error.
  knowledge::ToolOptions quick{20ms};
  struct Case {
    openai::tool::Tool tool;
    std::string args, error;
  } cases[] = {
      {knowledge::NewProductDocumentsTool(answering, quick), R"({"slug":"x"})", "缺少产品 slug 参数"},
      {knowledge::NewKnowledgeSearchTool(silent, quick), R"({"query":"q"})", "搜索请求超时"},
      {knowledge::NewListProductsTool(silent, quick), "{}", "查询产品列表超时"},
      {knowledge::NewProductDocumentsTool(silent, quick), R"({"slug":"x"})", "查询产品文档列表超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.Name());
    auto result = c.tool.Exec({}, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // A call whose chat is stopped ends at once.
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, so the search ends with kCanceled without waiting out
  // its default time-out.
  auto stopped = knowledge::NewKnowledgeSearchTool(silent).Exec(stop.get_token(), R"({"query":"q"})");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(act::kCanceled));
}

TEST(ChatTools, SaveAnswersAtOnceWithoutAReplyQueue) {
  auto sink = std::make_shared<FakeSink>();
  auto save = knowledge::NewSaveKnowledgeTool(sink);
  auto result = save.Exec({}, R"({"category":"entity","title":"X1","content":"8 口"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "知识「X1」已进入处理队列，我会尽快帮您整理到知识库中，请稍后查看。");
  ASSERT_EQ(sink->requests.size(), 1u);
  EXPECT_EQ(sink->requests[0].Type, "save");
  // save sets no reply queue and builds its answer itself from the title, so it never waits for
  // the processor.
  EXPECT_EQ(sink->requests[0].ReplyTo, nullptr);
  // A missing tags argument is sent as "".
  EXPECT_EQ(sink->requests[0].Params,
            (nlohmann::json{{"category", "entity"}, {"title", "X1"}, {"content", "8 口"}, {"tags", ""}}));
  // Without content the argument check refuses the call.
  EXPECT_FALSE(save.Exec({}, R"({"category":"entity","title":"X1"})"));
  EXPECT_EQ(sink->requests.size(), 1u);
}

TEST(ReadSchemaTool, ReturnsTheReference) {
  auto schema = knowledge::NewReadSchemaTool(std::string(store::EmbeddedSchemaReference()));
  EXPECT_EQ(schema.Name(), "read_db_schema");
  // Its input is never parsed, so even text that is not JSON returns the schema reference
  // unchanged.
  auto result = schema.Exec({}, "not even json");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, store::EmbeddedSchemaReference());
  // The parameters schema is an object with no properties at all.
  EXPECT_EQ(nlohmann::json::parse(openai::ToJSON(schema.Declaration()).dump())["function"]["parameters"], (nlohmann::json{{"type", "object"}}));
}

}  // namespace
