#include "embedding/vector_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <unordered_set>

#include "act/log.h"
#include "embedding/dot.h"
#include "embedding/embedding.h"

namespace embedding {
namespace {

// Triggers that record the page id of every change that can alter what the
// store holds: any write of a vector, and pages appearing, vanishing or
// changing their id (vectors count only while their page exists).
constexpr const char* kChangeLogSQL = R"(
CREATE TABLE IF NOT EXISTS wiki_embedding_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_wiki_embeddings_log_insert AFTER INSERT ON wiki_embeddings BEGIN
    INSERT INTO wiki_embedding_changes (page_id) VALUES (NEW.page_id);
    DELETE FROM wiki_embedding_changes WHERE seq <= last_insert_rowid() - 10000;
END;
CREATE TRIGGER IF NOT EXISTS trg_wiki_embeddings_log_update AFTER UPDATE ON wiki_embeddings BEGIN
    INSERT INTO wiki_embedding_changes (page_id) SELECT NEW.page_id WHERE NEW.page_id IS NOT OLD.page_id;
    INSERT INTO wiki_embedding_changes (page_id) VALUES (OLD.page_id);
    DELETE FROM wiki_embedding_changes WHERE seq <= last_insert_rowid() - 10000;
END;
CREATE TRIGGER IF NOT EXISTS trg_wiki_embeddings_log_delete AFTER DELETE ON wiki_embeddings BEGIN
    INSERT INTO wiki_embedding_changes (page_id) VALUES (OLD.page_id);
    DELETE FROM wiki_embedding_changes WHERE seq <= last_insert_rowid() - 10000;
END;
CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_log_insert AFTER INSERT ON wiki_pages BEGIN
    INSERT INTO wiki_embedding_changes (page_id) VALUES (NEW.id);
    DELETE FROM wiki_embedding_changes WHERE seq <= last_insert_rowid() - 10000;
END;
CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_log_delete AFTER DELETE ON wiki_pages BEGIN
    INSERT INTO wiki_embedding_changes (page_id) VALUES (OLD.id);
    DELETE FROM wiki_embedding_changes WHERE seq <= last_insert_rowid() - 10000;
END;
CREATE TRIGGER IF NOT EXISTS trg_wiki_pages_log_rename AFTER UPDATE OF id ON wiki_pages
WHEN NEW.id IS NOT OLD.id BEGIN
    INSERT INTO wiki_embedding_changes (page_id) VALUES (OLD.id);
    INSERT INTO wiki_embedding_changes (page_id) VALUES (NEW.id);
    DELETE FROM wiki_embedding_changes WHERE seq <= last_insert_rowid() - 10000;
END;
)";

// The vectors of the model whose pages exist; the second for one page.
constexpr const char* kVectorsSQL =
    "SELECT we.page_id, we.embedding FROM wiki_embeddings we "
    "INNER JOIN wiki_pages wp ON we.page_id = wp.id WHERE we.model = ?";
constexpr const char* kPageVectorSQL =
    "SELECT we.page_id, we.embedding FROM wiki_embeddings we "
    "INNER JOIN wiki_pages wp ON we.page_id = wp.id WHERE we.model = ? AND we.page_id = ?";

// Components within these magnitudes keep a float dot product of up to
// thousands of terms clear of overflow and of underflow that would matter.
constexpr float kSafeMax = 1e15f;
constexpr float kSafeMin = 1e-15f;

// True when the float dot product of this vector with a safe query stays
// within its error bound: finite and, unless all zero, of a sane magnitude.
bool SafeForFloat(std::span<const float> v) {
  float peak = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    peak = std::max(peak, std::fabs(x));
  }
  return peak == 0 || (peak >= kSafeMin && peak <= kSafeMax);
}

double InverseNorm(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  return sum == 0 ? 0 : 1.0 / std::sqrt(sum);
}

// The ranking key of a similarity: NaN (garbage vectors) ranks last.
double Key(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

act::Error SqliteError(sqlite3* db) { return act::Error(sqlite3_errmsg(db)); }

// Runs a query whose rows are (page id, blob), calling `row` for each. Each
// step holds the connection's lock, so the error text read after a failed
// step is this statement's.
template <class F>
act::Status ForEachVector(store::DB& db, const char* sql, const std::vector<std::string>& args, F&& row) {
  sqlite3* h = db.handle();
  sqlite3_mutex* mu = sqlite3_db_mutex(h);
  Stmt stmt;
  sqlite3_mutex_enter(mu);
  int rc = sqlite3_prepare_v2(h, sql, -1, &stmt.s, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < args.size(); ++i) {
    rc = sqlite3_bind_text(stmt.s, static_cast<int>(i) + 1, args[i].data(), static_cast<int>(args[i].size()),
                           SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) {
    act::Error e = SqliteError(h);
    sqlite3_mutex_leave(mu);
    return act::Fail(std::move(e));
  }
  sqlite3_mutex_leave(mu);
  for (;;) {
    sqlite3_mutex_enter(mu);
    rc = sqlite3_step(stmt.s);
    if (rc != SQLITE_ROW) {
      act::Status out;
      if (rc != SQLITE_DONE) out = act::Fail(SqliteError(h));
      sqlite3_mutex_leave(mu);
      return out;
    }
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.s, 0));
    std::string page(id != nullptr ? id : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.s, 0)));
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt.s, 1));
    std::string_view bytes(blob != nullptr ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.s, 1)));
    row(page, bytes);
    sqlite3_mutex_leave(mu);
  }
}

act::Result<std::int64_t> QueryInt(store::DB& db, const std::string& sql) {
  auto rows = db.Query(sql);
  if (!rows) return act::Fail(rows.error());
  if (rows->records.empty() || rows->columns.empty()) return 0;
  return rows->records.front().Int(rows->columns.front());
}

}  // namespace

VectorStore::VectorStore(std::shared_ptr<store::DB> db, std::string model) : db_(std::move(db)), model_(std::move(model)) {}

VectorStore::~VectorStore() = default;

act::Status VectorStore::Refresh() {
  std::lock_guard lock(mu_);
  return refreshLocked();
}

act::Result<std::vector<ScoredPage>> VectorStore::TopK(std::span<const float> query, std::size_t limit,
                                                      const SkipFn& on_skip) {
  std::lock_guard lock(mu_);
  if (auto st = refreshLocked(); !st) return act::Fail(st.error());
  if (where_.empty()) return std::vector<ScoredPage>{};
  for (const auto& [dim, block] : blocks_) {
    if (dim == query.size() || !on_skip) continue;
    for (const std::string& id : block.ids) on_skip(id, dim);
  }
  return rankLocked(query, limit);
}

VectorStore::Stats VectorStore::stats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.pages = where_.size();
  s.full_loads = full_loads_;
  s.rows_applied = rows_applied_;
  std::size_t other = keys_.capacity() * sizeof(double);
  for (const auto& [dim, block] : blocks_) {
    s.raw_bytes += block.ids.size() * dim * sizeof(float);
    s.vector_bytes += block.data.capacity() * sizeof(float);
    other += block.inv_norm.capacity() * sizeof(double) + block.ids.capacity() * sizeof(std::string);
    for (const std::string& id : block.ids) other += id.capacity() > 15 ? id.capacity() + 1 : 0;
  }
  // An unordered_map node: the key/value pair, the next pointer and the
  // cached hash; plus one bucket pointer per bucket.
  other += where_.size() * (sizeof(std::pair<const std::string, Slot>) + 2 * sizeof(void*)) +
           where_.bucket_count() * sizeof(void*);
  for (const auto& [id, slot] : where_) other += id.capacity() > 15 ? id.capacity() + 1 : 0;
  s.total_bytes = s.vector_bytes + other;
  return s;
}

void VectorStore::installChangeLogLocked() {
  auto st = db_->ExecScript(kChangeLogSQL);
  if (!st) {
    if (change_log_ || schema_version_ < 0) {
      act::Log("Vector store: change log unavailable, reloading on every database change: {}", st.error());
    }
    change_log_ = false;
    return;
  }
  change_log_ = true;
}

act::Status VectorStore::refreshLocked() {
  auto schema = QueryInt(*db_, "PRAGMA schema_version");
  if (!schema) return act::Fail(schema.error());
  if (!loaded_ || *schema != schema_version_) {
    installChangeLogLocked();
    return fullLoadLocked();
  }
  if (change_log_) {
    auto newest = QueryInt(*db_, "SELECT COALESCE(MAX(seq), 0) FROM wiki_embedding_changes");
    if (!newest) return act::Fail(newest.error());
    if (*newest == last_seq_) return {};
    auto oldest = QueryInt(*db_, "SELECT COALESCE(MIN(seq), 0) FROM wiki_embedding_changes");
    if (!oldest) return act::Fail(oldest.error());
    const std::int64_t pending = *newest - last_seq_;
    // Pruned past what was read, or rewound (a restored file), or so many
    // changes that one pass over the table is cheaper.
    if (*newest < last_seq_ || *oldest > last_seq_ + 1 ||
        pending > static_cast<std::int64_t>(where_.size() / 4 + 1000)) {
      return fullLoadLocked();
    }
    return applyChangesLocked(*newest);
  }
  auto version = QueryInt(*db_, "PRAGMA data_version");
  if (!version) return act::Fail(version.error());
  const std::int64_t own = sqlite3_total_changes64(db_->handle());
  if (*version == data_version_ && own == own_changes_) return {};
  return fullLoadLocked();
}

act::Status VectorStore::fullLoadLocked() {
  // Marks first: a change that lands during the load is applied again later.
  auto schema = QueryInt(*db_, "PRAGMA schema_version");
  if (!schema) return act::Fail(schema.error());
  std::int64_t seq = 0;
  if (change_log_) {
    auto newest = QueryInt(*db_, "SELECT COALESCE(MAX(seq), 0) FROM wiki_embedding_changes");
    if (!newest) return act::Fail(newest.error());
    seq = *newest;
  }
  auto version = QueryInt(*db_, "PRAGMA data_version");
  if (!version) return act::Fail(version.error());
  const std::int64_t own = sqlite3_total_changes64(db_->handle());

  // Every row's vector lies past its page id only, so counting per length
  // would read as much as loading. The table's row count (from its primary
  // key index) sizes the first array of each length instead; whatever is
  // left over is given back below.
  auto rows = QueryInt(*db_, "SELECT COUNT(*) FROM wiki_embeddings");
  if (!rows) return act::Fail(rows.error());
  blocks_.clear();
  where_.clear();
  reserve_hint_ = static_cast<std::size_t>(std::max<std::int64_t>(0, *rows));
  auto loaded = putRowsLocked(kVectorsSQL, {model_});
  if (!loaded) {
    blocks_.clear();
    where_.clear();
    loaded_ = false;
    reserve_hint_ = 0;
    return act::Fail(loaded.error());
  }
  reserve_hint_ = 0;
  for (auto& [dim, b] : blocks_) {
    if (b.data.capacity() > b.data.size() + b.data.size() / 16) {
      b.data.shrink_to_fit();
      b.inv_norm.shrink_to_fit();
      b.ids.shrink_to_fit();
    }
  }
  loaded_ = true;
  schema_version_ = *schema;
  last_seq_ = seq;
  data_version_ = *version;
  own_changes_ = own;
  ++full_loads_;
  return {};
}

act::Status VectorStore::applyChangesLocked(std::int64_t upto) {
  auto rows = db_->Query("SELECT DISTINCT page_id FROM wiki_embedding_changes WHERE seq > ? AND seq <= ?",
                         {last_seq_, upto});
  if (!rows) return act::Fail(rows.error());
  for (const store::Record& r : rows->records) {
    const std::string page = r.Str("page_id");
    auto found = putRowsLocked(kPageVectorSQL, {model_, page});
    if (!found) return act::Fail(found.error());
    if (!*found) eraseLocked(page);
    ++rows_applied_;
  }
  last_seq_ = upto;
  return {};
}

act::Result<bool> VectorStore::putRowsLocked(const char* sql, const std::vector<std::string>& args) {
  bool found = false;
  std::vector<float> vector;
  auto st = ForEachVector(*db_, sql, args, [&](const std::string& page, std::string_view blob) {
    vector = DecodeEmbedding(blob);
    putLocked(page, vector);
    found = true;
  });
  if (!st) return act::Fail(st.error());
  return found;
}

void VectorStore::putLocked(const std::string& page, std::span<const float> vector) {
  auto it = where_.find(page);
  if (it != where_.end() && it->second.dim != vector.size()) {
    eraseLocked(page);
    it = where_.end();
  }
  Block& b = blocks_[vector.size()];
  b.dim = vector.size();
  const double inv = SafeForFloat(vector) ? InverseNorm(vector) : std::numeric_limits<double>::quiet_NaN();
  if (it != where_.end()) {
    const std::size_t i = it->second.index;
    std::copy(vector.begin(), vector.end(), b.data.begin() + static_cast<std::ptrdiff_t>(i * b.dim));
    b.inv_norm[i] = inv;
    return;
  }
  if (b.ids.empty() && reserve_hint_ > 0) {
    b.data.reserve(reserve_hint_ * b.dim);
    b.inv_norm.reserve(reserve_hint_);
    b.ids.reserve(reserve_hint_);
    reserve_hint_ = 0;  // only the first length: others are rare leftovers
  }
  // Grow by a sixteenth, not by doubling, to keep spare capacity small.
  if (b.data.size() + b.dim > b.data.capacity()) {
    const std::size_t count = b.ids.size();
    const std::size_t more = std::max<std::size_t>(count / 16, 64);
    b.data.reserve((count + more) * b.dim);
    b.inv_norm.reserve(count + more);
    b.ids.reserve(count + more);
  }
  b.data.insert(b.data.end(), vector.begin(), vector.end());
  b.inv_norm.push_back(inv);
  b.ids.push_back(page);
  where_[page] = Slot{b.dim, b.ids.size() - 1};
}

void VectorStore::eraseLocked(const std::string& page) {
  auto it = where_.find(page);
  if (it == where_.end()) return;
  const Slot slot = it->second;
  where_.erase(it);
  Block& b = blocks_[slot.dim];
  const std::size_t last = b.ids.size() - 1;
  if (slot.index != last) {
    std::copy_n(b.data.begin() + static_cast<std::ptrdiff_t>(last * b.dim), b.dim,
                b.data.begin() + static_cast<std::ptrdiff_t>(slot.index * b.dim));
    b.inv_norm[slot.index] = b.inv_norm[last];
    b.ids[slot.index] = std::move(b.ids[last]);
    where_[b.ids[slot.index]].index = slot.index;
  }
  b.data.resize(last * b.dim);
  b.inv_norm.pop_back();
  b.ids.pop_back();
  if (b.ids.empty()) blocks_.erase(slot.dim);
}

std::vector<ScoredPage> VectorStore::rankLocked(std::span<const float> query, std::size_t limit) {
  auto found = blocks_.find(query.size());
  if (found == blocks_.end() || limit == 0) return {};
  const Block& b = found->second;
  const std::size_t n = b.ids.size();
  const std::size_t dim = b.dim;

  struct Candidate {
    double key;
    float score;
    std::size_t index;
  };
  std::vector<Candidate> candidates;
  auto exact = [&](std::size_t i) {
    const float s = CosineSimilarity(query, std::span<const float>(b.data.data() + i * dim, dim));
    candidates.push_back({Key(s), s, i});
  };

  const double q_inv = InverseNorm(query);
  if (!SafeForFloat(query) || q_inv == 0 || n <= limit) {
    // Unusual query (or too few pages to choose from): score every page exactly.
    candidates.reserve(n);
    for (std::size_t i = 0; i < n; ++i) exact(i);
  } else {
    // A float dot product differs from the exact cosine by at most
    // dim × 2^-24 (relative to ‖q‖‖v‖), and rounding the exact one to float
    // adds 2^-24: any page of the true top `limit` scores at least the k-th
    // estimate minus twice that. Doubled again for safety.
    const double bound = 4.0 * (static_cast<double>(dim) + 2.0) * std::ldexp(1.0, -24);
    keys_.resize(n);
    const float* data = b.data.data();
    for (std::size_t i = 0; i < n; ++i) {
      keys_[i] = static_cast<double>(Dot(query.data(), data + i * dim, dim)) * b.inv_norm[i] * q_inv;
    }
    // The k-th largest estimate, by a bounded min-heap (unsafe vectors, NaN
    // here, stay out of it and are scored exactly below).
    std::priority_queue<double, std::vector<double>, std::greater<>> heap;
    for (std::size_t i = 0; i < n; ++i) {
      const double k = keys_[i];
      if (std::isnan(k)) continue;
      if (heap.size() < limit) {
        heap.push(k);
      } else if (k > heap.top()) {
        heap.pop();
        heap.push(k);
      }
    }
    const double threshold = heap.size() < limit ? -std::numeric_limits<double>::infinity() : heap.top() - bound;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(keys_[i]) || keys_[i] >= threshold) exact(i);
    }
  }

  auto better = [&](const Candidate& x, const Candidate& y) {
    if (x.key != y.key) return x.key > y.key;
    return b.ids[x.index] < b.ids[y.index];
  };
  const std::size_t take = std::min(limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take), candidates.end(),
                    better);
  std::vector<ScoredPage> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back({b.ids[candidates[i].index], candidates[i].score});
  return out;
}

}  // namespace embedding
