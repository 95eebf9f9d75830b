// KnowledgeProcessor — the background worker of the knowledge base.
//
// It owns the knowledge agent: a chat client of its own whose tools read and
// write the wiki files under wiki_root and the rows of the knowledge store.
// Writers of sources (chat saves, the scanners) never talk to it: they
// insert a knowledge_sources row with status 'pending', and the poller finds
// it, marks it 'processing' and queues it. The source worker hands each
// source to the agent with a fresh history; a conversation that ends without
// error makes the row 'completed', a failing one puts it back to 'pending'
// until the fifth failure marks it 'failed'.
//
// Requests of the chat knowledge tools (search, save, list, doc_list) are
// answered by a worker of their own: none of them needs the knowledge agent,
// so a chat never waits behind a source being integrated, while sources keep
// their single worker and at most one knowledge conversation runs at a time.
// Both queues hold 100 items and are offered to without waiting.
//
// Threads (all owned, started by the constructor, ended by Stop or the
// destructor): the source worker (`run`), the request worker, the pending
// sources poller (every 5 s, 3 rows) and, with history_dir, the history
// cleaner (every 24 h, files older than 7 days). The embedding service and
// its poller join here when an embedding model is configured.
//
// Thread-safety: SubmitRequest, Stop and GetUnprocessedSources may be called
// from any thread. The agent's client is used by the source worker alone.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "act/error.h"
#include "act/sync.h"
#include "config/config.h"
#include "embedding/backfill.h"
#include "embedding/embedding.h"
#include "knowledge/requests.h"
#include "knowledge/types.h"
#include "openai/client.h"
#include "store/db.h"

namespace knowledge {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr int kMaxAgentCalls = 50;
inline constexpr std::int64_t kAgentMaxTokens = 8192;
inline constexpr int kMaxAttempts = 5;
inline constexpr int kSourcesPerPoll = 3;

// The intervals are the product's; tests shorten them.
struct ProcessorOptions {
  std::chrono::milliseconds pollInterval = std::chrono::seconds(5);
  std::chrono::milliseconds historyCleanInterval = std::chrono::hours(24);
  std::chrono::milliseconds maxHistoryAge = std::chrono::hours(24 * 7);
  // The request handlers' hooks: vector search, session users, clock.
  RequestOptions requests;
  // Extra options of the agent's chat client (after its history store).
  std::vector<openai::Option> clientOptions;
  // The embedding service's time limits and the embedding poller's period.
  embedding::EmbeddingOptions embeddingOptions;
  embedding::PollerOptions embeddingPollerOptions;
};

class KnowledgeProcessor : public RequestSink {
 public:
  // Builds the knowledge agent and the queues and starts the threads.
  // Raises (act::Failure) when the history store, the chat client, the
  // schema reference or the knowledge prompt cannot be set up.
  KnowledgeProcessor(const config::Config& config, std::shared_ptr<store::DB> db, ProcessorOptions options = {});
  // Stops and joins every thread; a conversation under way is cancelled and
  // its row left 'processing' for the next start's stale reset.
  ~KnowledgeProcessor() override;
  KnowledgeProcessor(const KnowledgeProcessor&) = delete;
  KnowledgeProcessor& operator=(const KnowledgeProcessor&) = delete;

  // Never waits: a full queue drops the request (logged).
  void SubmitRequest(std::shared_ptr<KnowledgeRequest> request) override;
  // Cancels every thread's work and closes the source queue. Idempotent.
  void Stop();

  // The oldest pending rows first, at most `limit`.
  act::Result<std::vector<KnowledgeSource>> GetUnprocessedSources(int limit);

  // Status bookkeeping; failures are logged, never returned.
  void updateSourceStatus(const std::string& id, const std::string& status, const std::string& errorText);
  void recordProcessingFailure(const std::string& id, const std::string& errorText);

  // The prompt the agent gets for one source.
  static std::string SourcePrompt(const KnowledgeSource& source);

 private:
  static RequestOptions withVectorSearch(RequestOptions options, const config::Config& config,
                                         embedding::EmbeddingService& service);
  void run(std::stop_token stop);
  void serveRequests(std::stop_token stop);
  void handleRequest(const KnowledgeRequest& request);
  void processSource(std::stop_token stop, const KnowledgeSource& source);
  void pollPendingSources(std::stop_token stop);
  void cleanupStaleHistory(std::stop_token stop, std::chrono::milliseconds maxAge);

  const config::Config config_;
  const ProcessorOptions options_;
  std::unique_ptr<openai::Client> client_;  // the source worker's alone
  const std::shared_ptr<store::DB> db_;
  act::Channel<KnowledgeSource> sourceChan_{kQueueCapacity};
  act::Channel<std::shared_ptr<KnowledgeRequest>> requestChan_{kQueueCapacity};
  std::stop_source ctx_;
  // Made always; the search uses it and the poller runs only with a model.
  std::unique_ptr<embedding::EmbeddingService> embeddingService_;
  RequestHandler requests_;
  std::unique_ptr<embedding::EmbeddingPoller> embeddingPoller_;

  // Last: stopped and joined before the members they use go away.
  std::vector<std::jthread> threads_;
};

// The knowledge agent's ten tools in the order it is given them: fs_read,
// fs_write, fs_grep, fs_edit, sqlite_query, sqlite_exec, time_now,
// http_request, read_db_schema, sandbox. Building the sandbox configuration
// sets the path guard to the wiki root.
std::vector<openai::tool::Tool> AgentTools(const config::Config& config);

// NewKnowledgeProcessor as the service starts it.
std::shared_ptr<KnowledgeProcessor> NewKnowledgeProcessor(const config::Config& config, std::shared_ptr<store::DB> db,
                                                          ProcessorOptions options = {});

}  // namespace knowledge
