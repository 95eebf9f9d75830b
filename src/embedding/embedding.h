// EmbeddingService — page vectors through an OpenAI-compatible embeddings
// endpoint, their storage in `wiki_embeddings`, and the hybrid search that
// blends vector similarity with a keyword score over title and summary.
//
// A vector is stored as an embedding blob: its components as 32-bit
// little-endian IEEE-754 floats, 4 bytes each, nothing before or after.
//
// The search keeps the vectors of the configured model in memory (see
// vector_store.h) and checks them against the database before each query,
// so it never reads every blob per question. Its result is the same as
// ranking every vector of GetAllEmbeddingsForModel by CosineSimilarity.
//
// Thread-safety: every member may be called from any thread at the same
// time (the poller embeds while the processor searches). The service keeps
// no mutable state besides the vector store, which locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "config/config.h"
#include "store/db.h"

namespace httpc {
class Client;
}

namespace embedding {

class VectorStore;

struct PageEmbedding {
  std::string PageID;
  std::vector<float> Embedding;
};

struct VectorSearchResult {
  std::string PageID;
  std::string Title;
  std::string Summary;
  std::string Category;
  std::string Slug;
  std::string FilePath;
  double Score = 0;         // cosine similarity
  double KeywordScore = 0;  // computeKeywordScore
  double FinalScore = 0;    // Score × w + (1 − w) × KeywordScore
};

// Fixed time constants, shortened by tests.
struct EmbeddingOptions {
  // Overall limit of one HTTP request.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // The wait before attempt k (k = 2, 3) is (k − 1) × retry_unit.
  std::chrono::milliseconds retry_unit = std::chrono::seconds(2);
};

inline constexpr int kMaxAttempts = 3;
inline constexpr std::size_t kMaxInputChars = 30000;

class EmbeddingService {
 public:
  EmbeddingService(const config::Config& config, std::shared_ptr<store::DB> db, EmbeddingOptions options = {});
  ~EmbeddingService();
  EmbeddingService(const EmbeddingService&) = delete;
  EmbeddingService& operator=(const EmbeddingService&) = delete;

  // The vector of `text` (cut to 30000 code points) from the endpoint,
  // fitted to `embedding.dimensions` when that is set.
  act::Result<std::vector<float>> GenerateEmbedding(std::string_view text);
  // Upserts the page's vector; `created_at` survives a replacement.
  act::Status StoreEmbedding(const std::string& page, std::span<const float> vector, const std::string& model);
  // Every vector of `model` whose page still exists, in no particular order.
  act::Result<std::vector<PageEmbedding>> GetAllEmbeddingsForModel(const std::string& model);
  // Hybrid search: the `limit` most similar pages, blended with the keyword
  // score and ordered by FinalScore. A limit below 1 finds nothing.
  act::Result<std::vector<VectorSearchResult>> Search(std::string_view query, std::int64_t limit);

  // The HTTP exchange with up to three attempts (network errors, 429, 5xx).
  act::Result<std::string> doEmbeddingRequest(const std::string& url, const std::string& body);

  const config::Config& config() const { return config_; }
  store::DB& db() const { return *db_; }
  // The in-memory vectors (for the benchmark and tests).
  VectorStore& vectors() const { return *vectors_; }

 private:
  const config::Config& config_;
  std::shared_ptr<store::DB> db_;
  EmbeddingOptions options_;
  std::unique_ptr<httpc::Client> http_;  // shared by all calls; keeps connections
  std::unique_ptr<VectorStore> vectors_;
};

// The embeddings endpoint for a chat base URL: trailing "/" removed, a final
// "/chat/completions" removed, "/embeddings" appended.
std::string EmbeddingsEndpoint(std::string_view base_url);

// The embedding blob of a vector, and back. A blob whose length is 0 or not a
// multiple of 4 decodes to an empty vector.
std::string EncodeEmbedding(std::span<const float> vector);
std::vector<float> DecodeEmbedding(std::string_view blob);

// 0 when the lengths differ or are 0, or either norm is 0; otherwise the
// cosine, summed in double and rounded to float.
float CosineSimilarity(std::span<const float> a, std::span<const float> b);

// Share of the query's words found in the title (2 each) or else the summary
// (1 each), over twice the number of words; case-insensitive, in [0, 1].
double computeKeywordScore(std::string_view query, std::string_view title, std::string_view summary);

}  // namespace embedding
