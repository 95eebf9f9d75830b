#include "knowledge/processor.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "act/assert.h"
#include "act/file.h"
#include "act/log.h"
#include "agentic/fs_tool.h"
#include "agentic/http_tool.h"
#include "agentic/sandbox_tool.h"
#include "agentic/sqlite_tool.h"
#include "agentic/time_tool.h"
#include "knowledge/tools.h"
#include "metrics/metrics.h"
#include "openai/history/history.h"
#include "store/schema.h"

namespace knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentHistory = "knowledge-agent";

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<openai::tool::Tool> AgentTools(const config::Config& config) {
  std::vector<openai::tool::Tool> tools = agentic::fs::All();  // fs_read, fs_write, fs_grep, fs_edit
  for (auto& t : agentic::sqlite::All()) tools.push_back(std::move(t));    // sqlite_query, sqlite_exec
  for (auto& t : agentic::timetool::All()) tools.push_back(std::move(t));  // time_now
  for (auto& t : agentic::httptool::Client().Tools()) tools.push_back(std::move(t));  // http_request
  const std::string_view schema = store::EmbeddedSchemaReference();
  act::Assert(!schema.empty(), "failed to read embedded db_schema.md");
  tools.push_back(NewReadSchemaTool(std::string(schema)));
  // The sandbox configuration also fills the path guard with the wiki root.
  agentic::sandboxtool::ServiceOptions sandbox;
  sandbox.hostNetwork = config.Sandbox.Network == "host";
  tools.push_back(agentic::sandboxtool::New(agentic::sandboxtool::newSandboxConfig(config.WikiRoot, sandbox)));
  return tools;
}

// The search handler's vector step: the embedding service's hybrid search,
// unless the options bring their own (tests).
RequestOptions KnowledgeProcessor::withVectorSearch(RequestOptions options, const config::Config& config,
                                                    embedding::EmbeddingService& service) {
  if (options.vectorSearch || config.Embedding.Model.empty()) return options;
  options.vectorSearch = [&service](const std::string& query,
                                    std::int64_t limit) -> act::Result<std::vector<VectorHit>> {
    auto hits = service.Search(query, limit);
    if (!hits) return act::Fail(hits.error());
    std::vector<VectorHit> out;
    out.reserve(hits->size());
    for (auto& h : *hits) {
      out.push_back({std::move(h.Title), std::move(h.Summary), std::move(h.Category), std::move(h.Slug),
                     std::move(h.FilePath)});
    }
    return out;
  };
  return options;
}

KnowledgeProcessor::KnowledgeProcessor(const config::Config& config, std::shared_ptr<store::DB> db,
                                       ProcessorOptions options)
    : config_(config),
      options_(std::move(options)),
      db_(std::move(db)),
      embeddingService_(std::make_unique<embedding::EmbeddingService>(config_, db_, options_.embeddingOptions)),
      requests_(config, db_, withVectorSearch(options_.requests, config_, *embeddingService_)) {
  // The agent's history: one file per source run under history_dir, or memory.
  std::shared_ptr<openai::history::Manager> history;
  if (!config_.HistoryDir.empty()) {
    history = act::Ensure(openai::history::Folder(config_.HistoryDir));
  } else {
    history = openai::history::Memory();
  }

  std::vector<openai::Option> clientOptions{openai::WithHistoryManager(history)};
  for (const auto& o : options_.clientOptions) clientOptions.push_back(o);
  auto client = openai::New(config_.OpenAI.APIKey, config_.OpenAI.BaseURL, std::move(clientOptions));
  if (!client) act::Raise(act::Errorf("failed to create OpenAI client: {}", client.error()));
  client_ = *std::move(client);

  client_->SetTools(AgentTools(config_));
  client_->SetMaxToolCalls(kMaxAgentCalls);
  client_->SetMaxToken(kAgentMaxTokens);
  client_->SetModel(config_.OpenAI.Model);
  client_->SetSystemPrompt(act::Ensure(config::loadKnowledgePrompt(config_)));

  const std::stop_token stop = ctx_.get_token();
  threads_.emplace_back([this, stop] { run(stop); });
  threads_.emplace_back([this, stop] { serveRequests(stop); });
  threads_.emplace_back([this, stop] { pollPendingSources(stop); });
  if (config_.Embedding.Model.empty()) {
    act::Log("Embedding not configured, skipping embedding poller");
  } else {
    embeddingPoller_ = std::make_unique<embedding::EmbeddingPoller>(*embeddingService_, stop, options_.embeddingPollerOptions);
  }
  act::Log("Knowledge Processor initialized with separate OpenAI client");
  if (!config_.HistoryDir.empty()) {
    threads_.emplace_back([this, stop] { cleanupStaleHistory(stop, options_.maxHistoryAge); });
  }
}

KnowledgeProcessor::~KnowledgeProcessor() {
  Stop();
  threads_.clear();  // joins
}

std::shared_ptr<KnowledgeProcessor> NewKnowledgeProcessor(const config::Config& config, std::shared_ptr<store::DB> db,
                                                          ProcessorOptions options) {
  return std::make_shared<KnowledgeProcessor>(config, std::move(db), std::move(options));
}

void KnowledgeProcessor::Stop() {
  ctx_.request_stop();
  sourceChan_.Close();
}

void KnowledgeProcessor::SubmitRequest(std::shared_ptr<KnowledgeRequest> request) {
  const std::string id = request ? request->ID : std::string();
  const std::string type = request ? request->Type : std::string();
  if (request && requestChan_.TrySend(std::move(request))) {
    act::Log("Request submitted to processor: {}", id);
  } else {
    act::Log("Request channel is full, dropping request: {}", id);
    metrics::CountKnowledgeRequest(type, "dropped");
  }
  metrics::SetRequestQueueDepth(static_cast<std::int64_t>(requestChan_.Size()));
}

// ---- workers ----

void KnowledgeProcessor::run(std::stop_token stop) {
  act::Log("Knowledge Processor started");
  while (auto source = sourceChan_.Receive(stop)) {
    if (stop.stop_requested()) break;
    processSource(stop, *source);
  }
  act::Log("Knowledge Processor stopping");
}

void KnowledgeProcessor::serveRequests(std::stop_token stop) {
  act::Log("Knowledge request worker started");
  while (auto request = requestChan_.Receive(stop)) {
    metrics::SetRequestQueueDepth(static_cast<std::int64_t>(requestChan_.Size()));
    if (stop.stop_requested()) break;
    if (*request) handleRequest(**request);
  }
  act::Log("Knowledge request worker stopping");
}

void KnowledgeProcessor::handleRequest(const KnowledgeRequest& request) {
  act::Log("Knowledge Processor handling request: {} ({})", request.ID, request.Type);
  KnowledgeResponse response = requests_.Handle(request);
  metrics::CountKnowledgeRequest(request.Type, response.Success ? "ok" : "error");
  // The reply queue has room for the one reply, so this never waits, even
  // when the asking tool has stopped waiting.
  if (request.ReplyTo) (void)request.ReplyTo->TrySend(std::move(response));
}

std::string KnowledgeProcessor::SourcePrompt(const KnowledgeSource& s) {
  return fmt::format(
      "\n请处理以下新知识源，并将其整合到知识库中：\n\n来源类型: {}\n标题: {}\n原始文件路径: {}\n来源ID: {}\n\n"
      "数据库 Schema 定义已知（详见系统提示），无需调用 read_db_schema 工具。\n\n"
      "请按以下流程执行，尽可能在单次响应中完成所有操作：\n\n"
      "1. 使用 fs_read 工具读取原始文件内容（路径: {}）\n"
      "2. 分析内容，提取实体、概念和主题\n"
      "3. 使用 sqlite_query 工具查询现有知识库，决定需要创建或更新哪些页面\n"
      "4. 使用 fs_write 工具创建或更新 Markdown 文件到对应目录（entities/、concepts/、topics/）\n"
      "5. 使用 sqlite_exec 更新数据库索引（仅写入元数据，不写入内容文本）\n"
      "6. 维护 /index.md 和 /log.md（fs_write 追加）\n\n"
      "完成后，发送一条知识状态消息到 channel。",
      s.Type, s.Title, s.RawFilePath, s.ID, s.RawFilePath);
}

void KnowledgeProcessor::processSource(std::stop_token stop, const KnowledgeSource& source) {
  act::Log("Knowledge Processor handling source: {} ({})", source.ID, source.Title);
  const std::string key = fmt::format("{}-{}", source.ID, UnixNanos());
  // Every source starts from an empty conversation.
  if (auto bound = client_->Bind({std::string(kAgentHistory), key}); !bound) {
    // A history file that cannot be opened fails this attempt, not the service.
    act::Log("Knowledge Processor failed to process source {}: {}", source.ID, bound.error());
    recordProcessingFailure(source.ID, bound.error().text());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = client_->Emit(stop, openai::UserText(SourcePrompt(source)));
  if (!stop.stop_requested()) metrics::ObserveSourceIntegration(std::chrono::steady_clock::now() - started);
  if (!reply) {
    if (stop.stop_requested()) return;  // cancelled by Stop: not an attempt of the source
    act::Log("Knowledge Processor failed to process source {}: {}", source.ID, reply.error());
    recordProcessingFailure(source.ID, reply.error().text());
    return;
  }
  updateSourceStatus(source.ID, "completed", "");
  act::Log("Knowledge Processor processed source successfully: {}", source.ID);
  if (!config_.HistoryDir.empty()) {
    const std::string path = (fs::path(config_.HistoryDir) / kAgentHistory / (key + ".jsonl")).string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      act::Log("清理历史文件失败 {}: {}", path, act::ErrnoText(errno));
    }
  }
}

// ---- bookkeeping ----

void KnowledgeProcessor::updateSourceStatus(const std::string& id, const std::string& status,
                                            const std::string& errorText) {
  const act::SystemTime now = std::chrono::system_clock::now();
  act::Result<store::ExecResult> done =
      errorText.empty()
          ? db_->Exec("UPDATE knowledge_sources SET processing_status = ?, processed_at = ?, processing_error = NULL "
                      "WHERE id = ?",
                      {status, now, id})
          : db_->Exec("UPDATE knowledge_sources SET processing_status = ?, processed_at = ?, processing_error = ? "
                      "WHERE id = ?",
                      {status, now, errorText, id});
  if (!done) {
    act::Log("Failed to update source {} status to {}: {}", id, status, done.error());
    return;
  }
  if (done->rows_affected == 0) {
    act::Log("Warning: No rows updated for source {} (status: {}). The record may not exist in the database.", id,
             status);
  }
}

void KnowledgeProcessor::recordProcessingFailure(const std::string& id, const std::string& errorText) {
  std::int64_t retries = 0;
  auto read = db_->Query("SELECT COALESCE(retry_count, 0) AS retry_count FROM knowledge_sources WHERE id = ?", {id});
  if (!read) {
    act::Log("Failed to read retry_count for source {}: {}", id, read.error());
  } else if (!read->records.empty()) {
    retries = read->records.front().Int("retry_count");
  }
  const std::int64_t attempt = retries + 1;
  // Below the attempt limit the source goes back to the queue, else it stays failed.
  const bool requeue = attempt < kMaxAttempts;
  const std::string update =
      requeue ? "UPDATE knowledge_sources SET processing_status = 'pending', processed_at = ?, processing_error = ?, "
                "retry_count = retry_count + 1 WHERE id = ?"
              : "UPDATE knowledge_sources SET processing_status = 'failed', processed_at = ?, processing_error = ?, "
                "retry_count = retry_count + 1 WHERE id = ?";
  const act::SystemTime now = std::chrono::system_clock::now();
  if (auto done = db_->Exec(update, {now, errorText, id}); !done) {
    if (requeue) {
      act::Log("Failed to requeue source {}: {}", id, done.error());
    } else {
      act::Log("Failed to mark source {} as failed: {}", id, done.error());
    }
    return;
  }
  if (requeue) {
    act::Log("Source {} processing failed (attempt {}/{}), requeued as pending", id, attempt, kMaxAttempts);
  } else {
    act::Log("Source {} failed permanently after {} retries: {}", id, attempt, errorText);
  }
}

act::Result<std::vector<KnowledgeSource>> KnowledgeProcessor::GetUnprocessedSources(int limit) {
  auto rows = db_->Query(
      "SELECT id, type, source_url, channel_id, title, content_hash, raw_file_path, metadata, tags, added_by, "
      "added_at, processing_status FROM knowledge_sources WHERE processing_status = 'pending' "
      "ORDER BY added_at ASC LIMIT ?",
      {static_cast<std::int64_t>(limit)});
  if (!rows) return act::Fail(act::Errorf("failed to query database: {}", rows.error()));
  std::vector<KnowledgeSource> out;
  store::FetchRow(*rows, [&](const store::Record& r) {
    KnowledgeSource s;
    s.ID = r.Str("id");
    s.Type = r.Str("type");
    s.SourceURL = r.Str("source_url");
    s.ChannelID = r.Str("channel_id");
    s.Title = r.Str("title");
    s.ContentHash = r.Str("content_hash");
    s.RawFilePath = r.Str("raw_file_path");
    s.Metadata = r.Str("metadata");
    s.Tags = r.Str("tags");
    s.AddedBy = r.Str("added_by");
    s.AddedAt = r.Time("added_at");
    s.ProcessingStatus = r.Str("processing_status");
    out.push_back(std::move(s));
    return true;
  });
  return out;
}

// ---- background tasks ----

void KnowledgeProcessor::pollPendingSources(std::stop_token stop) {
  act::Log("Pending sources poller started");
  act::Ticker ticker(options_.pollInterval);
  while (ticker.Wait(stop)) {
    auto sources = GetUnprocessedSources(kSourcesPerPoll);
    if (!sources) {
      act::Log("Failed to get unprocessed sources: {}", sources.error());
      continue;
    }
    if (sources->empty()) continue;
    act::Log("Found {} pending sources to process", sources->size());
    for (const KnowledgeSource& s : *sources) {
      if (stop.stop_requested()) break;
      if (sourceChan_.TrySend(s)) {
        updateSourceStatus(s.ID, "processing", "");
        act::Log("Submitted pending source to processing: {}", s.ID);
      } else {
        act::Log("Source channel is full, skipping source: {}", s.ID);
      }
    }
  }
  act::Log("Pending sources poller stopping");
}

void KnowledgeProcessor::cleanupStaleHistory(std::stop_token stop, std::chrono::milliseconds maxAge) {
  const fs::path dir = fs::path(config_.HistoryDir) / kAgentHistory;
  act::Ticker ticker(options_.historyCleanInterval);
  while (ticker.Wait(stop)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      act::Log("读取历史目录失败 {}: {}", dir.string(), ec.message());
      continue;
    }
    const auto cutoff = fs::file_time_type::clock::now() - maxAge;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      std::error_code info;
      if (entry.is_directory(info) || info || !name.ends_with(".jsonl")) continue;
      const auto modified = entry.last_write_time(info);
      if (info || modified >= cutoff) continue;
      if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
        act::Log("删除过期历史文件失败 {}: {}", name, act::ErrnoText(errno));
      }
    }
  }
  act::Log("Stale history cleaner stopping");
}

}  // namespace knowledge
