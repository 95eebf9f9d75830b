// Filling `wiki_embeddings`: which pages lack a current vector, embedding
// one page, and the poller that the knowledge processor runs in the
// background when an embedding model is configured.
//
// A page lacks a vector when it has none, when its vector belongs to another
// model than `embedding.model` or has another length than a set
// `embedding.dimensions` (so changing the model re-embeds every page), or
// when the page row was updated after its vector was stored (so search
// follows what pages say now; an update time in the future counts once it
// has passed).
//
// Thread-safety: the functions are reentrant; an EmbeddingPoller owns its
// thread, and its destructor stops and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "act/error.h"
#include "config/config.h"
#include "embedding/embedding.h"
#include "store/db.h"

namespace embedding {

struct WikiPageRef {
  std::string ID;
  std::string Title;
  std::string FilePath;  // empty when NULL; relative to wiki_root unless absolute
};

// Up to `limit` pages lacking a vector, in no particular order.
act::Result<std::vector<WikiPageRef>> GetPagesWithoutEmbeddings(store::DB& db, const config::Config& config,
                                                                 std::int64_t limit);

// Every page lacking a vector, oldest page first (the backfill command).
act::Result<std::vector<WikiPageRef>> PagesWithoutEmbeddingsOldestFirst(store::DB& db, const config::Config& config);

// Embeds the page from its title, two line feeds and the first 2000 code
// points of its file (the title alone when there is no readable file) and
// stores the vector. Reports by logging only; true when stored.
bool generatePageEmbedding(EmbeddingService& service, const std::string& id, const std::string& title,
                           const std::string& path);

// Creates the covering index that lets the lacking-vector queries read the
// model, length and time of each vector without reading the vector itself.
// Failure is logged; the queries still work, more slowly.
void EnsureEmbeddingIndex(store::DB& db);

struct PollerOptions {
  std::chrono::milliseconds period = std::chrono::seconds(30);
  std::int64_t batch = 5;
};

// The embedding poller: every `period` (the first tick one period after the
// start) embeds up to `batch` pages lacking a vector, one after another. A
// tick that falls due while a batch runs is held back and delivered when it
// ends; further ones are dropped. The stop token is noticed while waiting,
// so a running batch is finished first.
class EmbeddingPoller {
 public:
  EmbeddingPoller(EmbeddingService& service, std::stop_token stop, PollerOptions options = {});
  ~EmbeddingPoller();  // requests stop (besides the given token) and joins
  EmbeddingPoller(const EmbeddingPoller&) = delete;
  EmbeddingPoller& operator=(const EmbeddingPoller&) = delete;

 private:
  void pollPendingEmbeddings(std::stop_token own, std::stop_token outer);

  EmbeddingService& service_;
  PollerOptions options_;
  std::jthread thread_;
};

}  // namespace embedding
