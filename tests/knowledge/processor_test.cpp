// The processor with its real threads against the fake model service and a
// real store: sources through to 'completed' or 'failed', the bookkeeping,
// the queues and the history files.
#include "knowledge/processor.h"

#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>

#include "act/assert.h"
#include <gtest/gtest.h>

#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "knowledge/common.h"
#include "knowledge/tools.h"

namespace {

using namespace knowledge_test;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Fixture that runs the real processor against the fake model service. The processor takes `cfg`
// when it is created, so each test sets `cfg` first and then calls Start or builds the processor
// by hand. TearDown resets the processor before releasing the model, and only then restores the
// stderr log writer in the base TearDown, so the worker threads are gone before the fake and the
// log capture are.
class Processor : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // StoreFixture::SetUp has filled `cfg` by now. The model URL only needs to be in place before
    // the processor is built.
    cfg.OpenAI.BaseURL = model.BaseURL();
  }
  void TearDown() override {
    processor.reset();
    model.Release();
    StoreFixture::TearDown();
  }
  // With the one-hour default, timed polling stays out of tests that call the processor's methods
  // directly. Tests that need pending sources picked up pass a few milliseconds instead.
  void Start(std::chrono::milliseconds poll = 1h) {
    knowledge::ProcessorOptions options;
    options.pollInterval = poll;
    processor = knowledge::NewKnowledgeProcessor(cfg, db, options);
  }
  // Inserts a pending chat source titled "标题 <id>" with raw path raw/chat/<id>.md. `added` sets
  // its place in the oldest-first pending order, and `retries` seeds retry_count so failure
  // counting can start part way through, e.g. 4 makes the next failure the fifth.
  void AddSource(const std::string& id, const std::string& added = "2025-01-01 00:00:00", int retries = 0) {
    Exec("INSERT INTO knowledge_sources (id, type, title, raw_file_path, processing_status, added_at, retry_count) "
         "VALUES (?, 'chat', ?, ?, 'pending', ?, ?)",
         {id, "标题 " + id, "raw/chat/" + id + ".md", added, static_cast<std::int64_t>(retries)});
  }
  // Expects exactly one row. On a miss it records a non-fatal failure and returns an empty Record,
  // so the caller's Has/Int/Str checks still run instead of dereferencing nothing.
  store::Record Row(const std::string& id) {
    auto r = db->Query("SELECT * FROM knowledge_sources WHERE id = ?", {id});
    EXPECT_TRUE(r && r->records.size() == 1);
    return r && !r->records.empty() ? r->records.front() : store::Record{};
  }
  // Polls the status column every 2 ms for up to 20 s. It returns false on timeout rather than
  // asserting, so the caller can attach the captured log to its assertion.
  bool WaitForStatus(const std::string& id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Status(id) != status) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Lists the knowledge-agent subdirectory of the history dir. The error_code overload turns a
  // missing directory into an empty list instead of an exception.
  std::vector<std::string> HistoryFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(cfg.HistoryDir) / "knowledge-agent", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  fakes::FakeModel model;
  std::shared_ptr<knowledge::KnowledgeProcessor> processor;
};

// The whole vector is compared, so both the set of agent tools and their order are pinned. The
// chat request in the next test carries the same ten tools.
TEST_F(Processor, AgentToolsInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& t : knowledge::AgentTools(cfg)) names.push_back(t.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"fs_read", "fs_write", "fs_grep", "fs_edit", "sqlite_query",
                                             "sqlite_exec", "time_now", "http_request", "read_db_schema",
                                             "sandbox"}));
}

// An empty Title and RawFilePath leave visible blanks in the template, e.g. "标题: \n" and "（路径: ）".
// Only Type and ID are filled here.
TEST_F(Processor, SourcePromptFillsTheTemplate) {
  knowledge::KnowledgeSource s;
  s.ID = "src-1";
  s.Type = "chat";
  const std::string prompt = knowledge::KnowledgeProcessor::SourcePrompt(s);
  EXPECT_THAT(prompt, ::testing::StartsWith("\n请处理以下新知识源，并将其整合到知识库中：\n\n来源类型: chat\n标题: \n"
                                            "原始文件路径: \n来源ID: src-1\n\n"));
  EXPECT_THAT(prompt, HasSubstr("1. 使用 fs_read 工具读取原始文件内容（路径: ）\n"));
  EXPECT_THAT(prompt, ::testing::EndsWith("6. 维护 /index.md 和 /log.md（fs_write 追加）\n\n完成后，发送一条知识状态消息到 channel。"));
}

// HistoryDir is set before Start so the agent run keeps a history file. A successful run removes
// it, which is why the directory is empty at the end.
TEST_F(Processor, SourceCompletesAndItsHistoryFileGoes) {
  cfg.HistoryDir = (dir / "history").string();
  model.OnChat([](const fakes::RecordedRequest&) { return fakes::ModelReply::Json(fakes::WholeReply("已整合")); });
  AddSource("s1");
  // A 5 ms poll lets the pending-sources poller find s1 almost at once.
  Start(5ms);
  ASSERT_TRUE(WaitForStatus("s1", "completed")) << log->text();
  ASSERT_TRUE(log->WaitFor("Knowledge Processor processed source successfully: s1"));
  const store::Record row = Row("s1");
  EXPECT_FALSE(row.Has("processing_error"));
  EXPECT_TRUE(row.Has("processed_at"));
  EXPECT_EQ(row.Int("retry_count"), 0);

  // The one reply finished the source, so the agent needed no second model round.
  ASSERT_EQ(model.RequestCount(), 1u);
  const nlohmann::json request = model.Requests()[0].json;
  EXPECT_EQ(request["model"], "m");
  EXPECT_EQ(request["max_tokens"], 8192);
  // The request offers the ten tools that AgentTools returns.
  EXPECT_EQ(request["tools"].size(), 10u);
  const nlohmann::json& messages = request["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_THAT(messages[0].dump(), HasSubstr("你是知识库管理员。"));
  EXPECT_THAT(messages[1].dump(), HasSubstr("来源ID: s1"));
  EXPECT_THAT(messages[1].dump(), HasSubstr("原始文件路径: raw/chat/s1.md"));

  EXPECT_TRUE(HistoryFiles().empty());
  // Startup and handling lines in the order the processor goes through them. "Embedding not
  // configured" appears because cfg.Embedding.Model is left empty, and it must be logged once
  // only.
  for (const char* line : {"Knowledge Processor started", "Pending sources poller started",
                           "Embedding not configured, skipping embedding poller",
                           "Knowledge Processor initialized with separate OpenAI client", "Found 1 pending sources to process",
                           "Submitted pending source to processing: s1", "Knowledge Processor handling source: s1 (标题 s1)"}) {
    EXPECT_TRUE(log->Has(line)) << line;
  }
  EXPECT_EQ(log->Count("Embedding not configured, skipping embedding poller"), 1u);
  EXPECT_FALSE(log->Has("Pending embeddings poller started"));
  // Destroying the processor stops its threads. The history cleaner's stop line appears only
  // because HistoryDir is set; compare the end of RecordProcessingFailureCountsAttempts.
  processor.reset();
  EXPECT_TRUE(log->Has("Knowledge Processor stopping"));
  EXPECT_TRUE(log->Has("Pending sources poller stopping"));
  EXPECT_TRUE(log->Has("Stale history cleaner stopping"));
}

// Each model call answers 500, so each attempt fails. Failures 1 to 4 put the row back to pending
// with retry_count 1 to 4. The 2 ms poll picks it up again, and the fifth failure takes
// retry_count to 5 and sets 'failed'.
TEST_F(Processor, FiveFailuresMarkTheSourceFailedAndKeepTheirHistory) {
  cfg.HistoryDir = (dir / "history").string();
  model.OnChat([](const fakes::RecordedRequest&) { return fakes::ModelReply::Status(500, "model down"); });
  AddSource("s1");
  Start(2ms);
  ASSERT_TRUE(WaitForStatus("s1", "failed")) << log->text();
  ASSERT_TRUE(log->WaitFor("Source s1 failed permanently after 5 retries: "));
  const store::Record row = Row("s1");
  EXPECT_EQ(row.Int("retry_count"), 5);
  EXPECT_THAT(row.Str("processing_error"), HasSubstr("model down"));
  // Only attempts 1 to 4 are requeued; the fifth is reported as permanent.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_TRUE(log->Has(fmt::format("Source s1 processing failed (attempt {}/5), requeued as pending", attempt)));
  }
  EXPECT_TRUE(log->Has("Source s1 failed permanently after 5 retries: "));
  EXPECT_TRUE(log->Has("Knowledge Processor failed to process source s1: "));
  // Nothing picks a failed source up again.
  processor.reset();
  // After the fifth failure no further request reached the model, so exactly five were recorded.
  EXPECT_EQ(model.RequestCount(), 5u);
  // Each failed run left its history file for the cleaner.
  auto files = HistoryFiles();
  // A failed run keeps its file, named s1-<digits>.jsonl, so five failed runs leave five files.
  EXPECT_EQ(files.size(), 5u);
  for (const auto& f : files) EXPECT_THAT(f, ::testing::MatchesRegex("s1-[0-9]+\\.jsonl"));
}

// Calls recordProcessingFailure directly. The new count is retries+1; once it reaches 5 the row is
// 'failed' and the log names that count. Example: 3 becomes 4 and stays pending ("attempt 4/5"), 4
// becomes 5 and fails, 7 becomes 8 and fails "after 8 retries".
TEST_F(Processor, RecordProcessingFailureCountsAttempts) {
  Start();
  struct Case {
    int retries;
    std::string status;
    std::string line;
  } cases[] = {
      {0, "pending", "Source a0 processing failed (attempt 1/5), requeued as pending"},
      {3, "pending", "Source a3 processing failed (attempt 4/5), requeued as pending"},
      {4, "failed", "Source a4 failed permanently after 5 retries: boom"},
      {7, "failed", "Source a7 failed permanently after 8 retries: boom"},
  };
  for (const auto& c : cases) {
    const std::string id = fmt::format("a{}", c.retries);
    SCOPED_TRACE(id);
    AddSource(id, "2025-01-01 00:00:00", c.retries);
    processor->recordProcessingFailure(id, "boom");
    const store::Record row = Row(id);
    EXPECT_EQ(row.Str("processing_status"), c.status);
    EXPECT_EQ(row.Int("retry_count"), c.retries + 1);
    EXPECT_EQ(row.Str("processing_error"), "boom");
    EXPECT_TRUE(log->Has(c.line));
  }
  // Status updates: the error column follows the error text; a missing row warns.
  processor->updateSourceStatus("a0", "processing", "");
  EXPECT_FALSE(Row("a0").Has("processing_error"));
  // An update that touches no row only logs a warning; nothing is thrown or returned.
  processor->updateSourceStatus("nope", "completed", "");
  EXPECT_TRUE(log->Has(
      "Warning: No rows updated for source nope (status: completed). The record may not exist in the database."));
  // With the table gone each method reports its own failure. recordProcessingFailure logs the
  // failed retry_count read and still goes on to log a failed requeue.
  Exec("DROP TABLE knowledge_sources");
  processor->updateSourceStatus("a0", "completed", "");
  processor->recordProcessingFailure("a0", "x");
  EXPECT_TRUE(log->Has("Failed to update source a0 status to completed: "));
  EXPECT_TRUE(log->Has("Failed to read retry_count for source a0: "));
  EXPECT_TRUE(log->Has("Failed to requeue source a0: "));
  // Without history_dir no cleaner runs.
  processor.reset();
  EXPECT_FALSE(log->Has("Stale history cleaner stopping"));
}

// Only pending rows, oldest added_at first, at most three. 'done' is the oldest row but is
// completed, so it is skipped. 'bare' (2024) comes before old and mid, and new and later fall past
// the limit.
TEST_F(Processor, PendingSourcesOldestFirstThreeAtATime) {
  Start();
  AddSource("new", "2025-03-01 00:00:00");
  AddSource("old", "2025-01-01 00:00:00");
  AddSource("mid", "2025-02-01 00:00:00");
  AddSource("later", "2025-04-01 00:00:00");
  Exec("INSERT INTO knowledge_sources (id, type, processing_status, added_at) VALUES ('bare', 'git', 'pending', "
       "'2024-01-01 00:00:00'), ('done', 'chat', 'completed', '2020-01-01 00:00:00')");
  auto got = processor->GetUnprocessedSources(3);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "bare");
  // The NULL title and raw path of 'bare' come back as empty strings.
  EXPECT_EQ((*got)[0].Title, "");
  EXPECT_EQ((*got)[0].Type, "git");
  EXPECT_EQ((*got)[1].ID, "old");
  EXPECT_EQ((*got)[1].RawFilePath, "raw/chat/old.md");
  EXPECT_EQ((*got)[1].ProcessingStatus, "pending");
  // 1735689600 is the epoch second of the stored "2025-01-01 00:00:00" taken as UTC.
  EXPECT_EQ((*got)[1].AddedAt, act::SystemTime(std::chrono::seconds(1735689600)));
  EXPECT_EQ((*got)[2].ID, "mid");
}

// Sources and requests have separate workers: a source stuck in the agent's model call must not
// delay the answer to a search.
TEST_F(Processor, RequestsAreAnsweredWhileASourceIsIntegrated) {
  // The agent's model call hangs: the source worker is busy for as long as
  // the test lasts.
  model.OnChat([](const fakes::RecordedRequest&) { return fakes::ModelReply::EventStream().Hang(); });
  AddSource("slow");
  AddPage("w1", "concept", "network", "VLAN", "vlan", "concepts/network/vlan.md");
  Start(2ms);
  // Waiting for the first model request makes sure the source worker is inside the hanging call
  // before any request is submitted.
  ASSERT_TRUE(model.WaitForRequests(1, 20s));
  auto reply = std::make_shared<knowledge::ReplyQueue>(1);
  auto request = std::make_shared<knowledge::KnowledgeRequest>();
  request->ID = "search-1";
  request->Type = "search";
  request->Params = {{"query", "VLAN"}};
  request->ReplyTo = reply;
  processor->SubmitRequest(request);
  auto answer = reply->ReceiveFor(20s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Success);
  EXPECT_EQ(answer->ID, "search-1");
  // A keyword hit's path is rebuilt from type, category and slug: concept/network/vlan becomes
  // /concepts/network/vlan.md under the wiki root.
  EXPECT_THAT(answer->Result, HasSubstr("/concepts/network/vlan.md"));
  EXPECT_TRUE(log->Has("Request submitted to processor: search-1"));
  EXPECT_TRUE(log->Has("Knowledge Processor handling request: search-1 (search)"));
  // An unknown type gets its error answer the same way.
  request = std::make_shared<knowledge::KnowledgeRequest>();
  request->ID = "x-1";
  request->Type = "translate";
  reply = std::make_shared<knowledge::ReplyQueue>(1);
  request->ReplyTo = reply;
  processor->SubmitRequest(request);
  answer = reply->ReceiveFor(20s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Success);
  // Unknown types still get an answer on ReplyTo, with Success false, instead of being dropped.
  EXPECT_EQ(answer->Error, "unknown request type: translate");

  // Stopping cancels the conversation; the source is not counted as failed.
  processor.reset();
  // The row stays 'processing', so the pending poller, which selects only 'pending' rows, will not
  // pick it up again by itself.
  EXPECT_EQ(Status("slow"), "processing");
  EXPECT_EQ(Row("slow").Int("retry_count"), 0);
}

// With an embedding model the poller gives the pages their vectors, and the
// search ranks them by meaning over the embeddings endpoint; when that fails
// the same request is answered by the keyword search.
TEST_F(Processor, SearchFindsPagesByMeaningAndFallsBackToKeywords) {
  // A configured embedding model starts the embeddings poller. The 64 dimensions must match what
  // the wait below counts in wiki_embeddings.
  cfg.Embedding.Model = "fake-embed";
  cfg.Embedding.Dimensions = 64;
  model.OnEmbeddings([](const fakes::RecordedRequest& r) { return fakes::HashEmbeddingsReply(r); });
  dir.Write("wiki/entities/product/g7.md", "The unit offers eight gigabit ports with VLAN trunking.");
  dir.Write("wiki/entities/product/p3.md", "Laser printing with toner, forty pages per minute.");
  AddPage("w-g7", "entity", "product", "Gateway G7", "g7", "entities/product/g7.md", "网关");
  AddPage("w-p3", "entity", "product", "Printer P3", "p3", "entities/product/p3.md", "打印机");
  knowledge::ProcessorOptions options;
  options.pollInterval = 1h;
  // Fast embedding poll and a 1 ms retry unit keep the wait for both vectors short, while the
  // one-hour source poll keeps the chat side idle.
  options.embeddingPollerOptions.period = 5ms;
  options.embeddingOptions.retry_unit = 1ms;
  processor = knowledge::NewKnowledgeProcessor(cfg, db, options);
  ASSERT_TRUE(fakes::WaitFor(
      [&] {
        // Both pages must have a vector stored under this model and dimension before searching,
        // otherwise the vector step could find nothing and fall back.
        auto r = db->Query("SELECT COUNT(*) AS n FROM wiki_embeddings WHERE model = 'fake-embed' AND dimensions = 64");
        return r && r->records.front().Int("n") == 2;
      },
      20s))
      << log->text();
  EXPECT_TRUE(log->Has("Pending embeddings poller started"));
  EXPECT_FALSE(log->Has("Embedding not configured"));
  // No source is pending, so the first call to the fake service is an embeddings call, not a chat.
  EXPECT_EQ(model.Requests().front().path, "/v1/embeddings");

  auto search = [&](const std::string& id, const std::string& query) {
    auto reply = std::make_shared<knowledge::ReplyQueue>(1);
    auto request = std::make_shared<knowledge::KnowledgeRequest>();
    request->ID = id;
    request->Type = "search";
    request->Params = {{"query", query}};
    request->ReplyTo = reply;
    processor->SubmitRequest(request);
    auto answer = reply->ReceiveFor(20s);
    EXPECT_TRUE(answer && answer->Success) << log->text();
    return answer ? answer->Result : std::string();
  };
  // No word of the query is in a title, tag or summary: only the vectors find it.
  const nlohmann::json hits = nlohmann::json::parse(search("search-1", "gigabit trunking ports"));
  // Both pages come back, ranked with the gateway first. Title and summary come from the index,
  // and the path is root plus the page's file_path.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["title"], "Gateway G7");
  EXPECT_EQ(hits[0]["summary"], "网关");
  EXPECT_EQ(hits[0]["path"], cfg.WikiRoot + "/entities/product/g7.md");
  EXPECT_EQ(hits[1]["title"], "Printer P3");
  EXPECT_TRUE(log->Has("Vector search returned 2 results"));
  EXPECT_FALSE(log->Has("Falling back to keyword search"));

  // The endpoint refuses the query: the keyword search answers instead.
  model.PushEmbeddings(fakes::ModelReply::Status(400, "bad input"));
  const nlohmann::json fallback = nlohmann::json::parse(search("search-2", "Printer"));
  // The keyword search matches "Printer" only in the printer's title, so one hit comes back.
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["title"], "Printer P3");
  EXPECT_EQ(fallback[0]["path"], cfg.WikiRoot + "/entities/product/p3.md");
  // The error chain wraps the API status and body inside the query-vector failure.
  EXPECT_TRUE(log->Has("Vector search failed, falling back to keyword search: 生成查询向量失败: embedding API 返回 400: bad input"));
  EXPECT_TRUE(log->Has("Falling back to keyword search"));
  EXPECT_FALSE(log->Has("Embedding not configured, using keyword search only"));

  processor.reset();
  EXPECT_TRUE(log->Has("Pending embeddings poller stopping"));
}

// Source s000 hangs in the agent. With a 1 ms poll, the next 100 oldest sources (s001 to s100)
// fill the source channel and s101 is the first skipped: 101 submissions counting s000. added_at
// grows with i (minute i/60, second i%60), so the queue order follows the index.
TEST_F(Processor, FullQueuesDropAndSkip) {
  model.OnChat([](const fakes::RecordedRequest&) { return fakes::ModelReply::EventStream().Hang(); });
  // One source in the agent's hands, 100 queued, the next ones skipped.
  auto add = [&](int i) { AddSource(fmt::format("s{:03}", i), fmt::format("2025-01-01 00:{:02}:{:02}", i / 60, i % 60)); };
  add(0);
  Start(1ms);
  ASSERT_TRUE(model.WaitForRequests(1, 20s));
  for (int i = 1; i < 104; ++i) add(i);
  ASSERT_TRUE(log->WaitFor("Source channel is full, skipping source: s101")) << log->Count("Submitted pending");
  EXPECT_EQ(log->Count("Submitted pending source to processing: "), 101u);
  // A skipped source keeps 'pending'; submitted ones were set to 'processing', which also keeps
  // the poller from offering s001 to s100 twice.
  EXPECT_EQ(Status("s101"), "pending");
  EXPECT_EQ(Status("s100"), "processing");

  // A stopped processor no longer drains its requests: 100 fit, the next is dropped.
  processor->Stop();
  ASSERT_TRUE(log->WaitFor("Knowledge request worker stopping"));
  for (int i = 0; i <= 100; ++i) {
    auto r = std::make_shared<knowledge::KnowledgeRequest>();
    r->ID = fmt::format("q{}", i);
    r->Type = "search";
    processor->SubmitRequest(r);
  }
  EXPECT_TRUE(log->Has("Request submitted to processor: q99"));
  EXPECT_TRUE(log->Has("Request channel is full, dropping request: q100"));
  // The trailing newline ties the match to the exact id q99.
  EXPECT_FALSE(log->Has("Request channel is full, dropping request: q99\n"));
}

// Only .jsonl files in knowledge-agent that are old enough go: 8 days is removed and 6 days is
// kept. An old .txt file and a directory named like a .jsonl file survive.
TEST_F(Processor, HistoryCleanerRemovesOldAgentFiles) {
  cfg.HistoryDir = (dir / "history").string();
  const fs::path agent = fs::path(cfg.HistoryDir) / "knowledge-agent";
  fs::create_directories(agent / "sub.jsonl");
  auto age = [&](const std::string& name, int days) {
    dir.Write("history/knowledge-agent/" + name, "{}\n");
    const auto when = ::time(nullptr) - days * 86400;
    // Sets both access and modification time to `days` days ago.
    struct utimbuf t {when, when};
    ASSERT_EQ(::utime((agent / name).c_str(), &t), 0);
  };
  age("old-1.jsonl", 8);
  age("fresh-1.jsonl", 6);
  age("old-note.txt", 30);
  knowledge::ProcessorOptions options;
  options.pollInterval = 1h;
  options.historyCleanInterval = 5ms;
  processor = knowledge::NewKnowledgeProcessor(cfg, db, options);
  // The test waits until the old file is gone, then checks that the same cleaning left everything
  // else in place.
  ASSERT_TRUE(fakes::WaitFor([&] { return !fs::exists(agent / "old-1.jsonl"); }, 20s));
  EXPECT_TRUE(fs::exists(agent / "fresh-1.jsonl"));
  EXPECT_TRUE(fs::exists(agent / "old-note.txt"));
  EXPECT_TRUE(fs::is_directory(agent / "sub.jsonl"));
}

// With no prompt in cfg the processor looks for knowledge_prompt.txt under workDir. An empty
// temporary dir makes creation throw act::Failure out of Start.
TEST_F(Processor, StartFailsWithoutAKnowledgePromptOrAPIKey) {
  cfg.KnowledgePrompt.clear();
  cfg.workDir = dir.path().string();  // no knowledge_prompt.txt there
  EXPECT_THROW(Start(), act::Failure);
  cfg.KnowledgePrompt = "p";
  cfg.OpenAI.APIKey.clear();
  try {
    Start();
    FAIL() << "started without an API key";
  } catch (const act::Failure& f) {
    // An empty API key stops creation at the OpenAI client, with this exact message.
    EXPECT_EQ(f.error().text(), "failed to create OpenAI client: api key cannot be empty");
  }
}

}  // namespace
