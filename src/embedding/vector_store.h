// VectorStore — the vectors of one embedding model, kept in memory and in
// step with `wiki_embeddings` and `wiki_pages`, for the hybrid search.
//
// Layout: the vectors of each length lie in one contiguous float array (no
// allocation per page), with a page id and the inverse norm beside each; a
// vector leaves its slot by swapping with the last one. Spare capacity after
// growth stays within 1/16 of the array.
//
// Freshness: other connections write the two tables (the knowledge agent's
// SQL tools, the backfill command, this process's poller). Triggers append
// the page id of every change to `wiki_embedding_changes` (installed on first
// use; the log keeps its last 10000 entries). Before each search one indexed
// read of the log's newest sequence number tells whether anything changed;
// then only the changed pages are read again. A gap in the log (pruned past
// what was read), a schema change, or a database where the log cannot be
// installed leads to a full reload; without the log every change of the
// file reloads.
//
// Ranking: the same pages, order and scores as CosineSimilarity over every
// vector of the model (highest first, equal scores by page id): a float dot
// product over the array selects candidates within its proven error bound of
// the k-th score, and the candidates are scored exactly.
//
// Thread-safety: all members may be called from any thread; one lock guards
// the vectors, held through a refresh and the selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "act/error.h"
#include "store/db.h"

namespace embedding {

struct ScoredPage {
  std::string PageID;
  float Score = 0;  // CosineSimilarity with the query
};

class VectorStore {
 public:
  // Called for every vector whose length differs from the query's.
  using SkipFn = std::function<void(const std::string& page, std::size_t length)>;

  VectorStore(std::shared_ptr<store::DB> db, std::string model);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Brings the vectors in step with the database, then returns the `limit`
  // pages most similar to `query`, highest first. Errors are the database's.
  act::Result<std::vector<ScoredPage>> TopK(std::span<const float> query, std::size_t limit, const SkipFn& on_skip);

  // Brings the vectors in step with the database.
  act::Status Refresh();

  struct Stats {
    std::size_t pages = 0;
    std::size_t raw_bytes = 0;     // 4 bytes per component
    std::size_t vector_bytes = 0;  // the float arrays as allocated
    std::size_t total_bytes = 0;   // plus ids, norms, the id map, scratch
    std::uint64_t full_loads = 0;
    std::uint64_t rows_applied = 0;  // changed pages read one by one
  };
  Stats stats() const;

 private:
  struct Block {
    std::size_t dim = 0;
    std::vector<float> data;         // count × dim
    std::vector<double> inv_norm;    // 1/‖v‖; 0 for a zero vector; NaN when the float sum is unsafe
    std::vector<std::string> ids;
  };
  struct Slot {
    std::size_t dim = 0;
    std::size_t index = 0;
  };

  act::Status refreshLocked();
  act::Status fullLoadLocked();
  act::Status applyChangesLocked(std::int64_t upto);
  void installChangeLogLocked();
  // Puts every (page id, vector) row of `sql`; true when there was one.
  act::Result<bool> putRowsLocked(const char* sql, const std::vector<std::string>& args);
  void putLocked(const std::string& page, std::span<const float> vector);
  void eraseLocked(const std::string& page);
  std::vector<ScoredPage> rankLocked(std::span<const float> query, std::size_t limit);

  std::shared_ptr<store::DB> db_;
  const std::string model_;

  mutable std::mutex mu_;
  bool loaded_ = false;                          // guarded by mu_
  bool change_log_ = false;                      // guarded by mu_
  std::int64_t schema_version_ = -1;             // guarded by mu_
  std::int64_t last_seq_ = 0;                    // guarded by mu_
  std::int64_t data_version_ = -1;               // guarded by mu_ (without the log)
  std::int64_t own_changes_ = -1;                // guarded by mu_ (without the log)
  std::map<std::size_t, Block> blocks_;          // guarded by mu_
  std::unordered_map<std::string, Slot> where_;  // guarded by mu_
  std::vector<double> keys_;                     // guarded by mu_; scratch of the selection
  std::size_t reserve_hint_ = 0;                 // guarded by mu_; rows expected during a full load
  std::uint64_t full_loads_ = 0;                 // guarded by mu_
  std::uint64_t rows_applied_ = 0;               // guarded by mu_
};

}  // namespace embedding
