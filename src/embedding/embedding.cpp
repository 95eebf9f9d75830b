/*
 * Turns text into vectors through an OpenAI-compatible embeddings endpoint, stores them, and runs
 * hybrid page search over them. GenerateEmbedding cuts the text, builds the JSON body and hands it
 * to doEmbeddingRequest, which checks the URL and then retries the POST. The first vector of the
 * reply is fitted to the configured length. StoreEmbedding writes a vector as a little-endian
 * blob. Search embeds the query the same way, asks the VectorStore for the most similar pages,
 * then reads each page's index row and blends cosine similarity with the keyword score.
 * DecodeEmbedding and CosineSimilarity are also used by the vector store.
 */
#include "embedding/embedding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "act/gofmt.h"
#include "act/log.h"
#include "act/utf8.h"
#include "embedding/text.h"
#include "embedding/vector_store.h"
#include "httpc/httpc.h"
#include "metrics/metrics.h"

namespace embedding {
namespace {

// The first `n` code points of `text` (invalid bytes count as one each).
std::string_view FirstCodePoints(std::string_view text, std::size_t n) {
  // i is a byte offset and count is a code point count, so the cut never splits a UTF-8 sequence.
  // For example, with "héllo" and n = 2, 'h' adds 1 and 'é' adds 2, which returns the first 3
  // bytes, "hé".
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t width = 1;
    act::DecodeRune(text, i, width);
    i += width;
  }
  return text.substr(0, i);
}

// Go's request constructor refuses a URL it cannot parse; libcurl would
// only fail when connecting. Checked first so that such a URL is not retried.
act::Status CheckURL(const std::string& url) {
  // An empty handle from curl_url means the handle could not be allocated, so that case is
  // reported before anything is parsed.
  httpc::Url u(curl_url());
  if (!u) return act::Fail(act::Error("out of memory"));
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return act::Fail(act::Errorf("parse {}: {}", act::Quote(url), curl_url_strerror(rc)));
  // curl_url also parses schemes that are not HTTP. Only http and https reach the request.
  const std::string scheme = httpc::UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return act::Fail(act::Errorf("unsupported protocol scheme {}", act::Quote(scheme)));
  }
  return {};
}

}  // namespace

std::string EmbeddingsEndpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  constexpr std::string_view kChat = "/chat/completions";
  if (base_url.ends_with(kChat)) base_url.remove_suffix(kChat.size());
  return std::string(base_url) + "/embeddings";
}

std::string EncodeEmbedding(std::span<const float> vector) {
  // Explicit shifts make the byte order little-endian on any host. For example, 1.0f has bits
  // 0x3F800000 and is stored as bytes 00 00 80 3F.
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> DecodeEmbedding(std::string_view blob) {
  // A truncated blob is not partly decoded. It yields an empty vector, which the caller sees as
  // having length 0.
  if (blob.empty() || blob.size() % 4 != 0) return {};
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

float CosineSimilarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  // The sums are kept in double so that long vectors do not lose precision before the single
  // rounding to float at the end.
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  // A zero norm would divide by zero, so it returns 0 rather than NaN.
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

// Matching is by substring, so "go" also counts inside "algorithm". For example, the query
// "Embedding Go" with the title "embedding service" and the summary "written in go" scores 2 + 1 =
// 3, and 3 / (2 × 2) gives 0.75.
double computeKeywordScore(std::string_view query, std::string_view title, std::string_view summary) {
  const std::string q = ToLower(query);
  const std::string t = ToLower(title);
  const std::string s = ToLower(summary);
  const std::vector<std::string_view> words = Fields(q);
  if (words.empty()) return 0;
  double score = 0;
  for (std::string_view w : words) {
    if (t.find(w) != std::string::npos) {
      score += 2;
    } else if (s.find(w) != std::string::npos) {
      score += 1;
    }
  }
  return score / (2.0 * static_cast<double>(words.size()));
}

// vectors_ is built from the member db_, not from the moved-from parameter. This works only
// because db_ is declared before vectors_.
EmbeddingService::EmbeddingService(const config::Config& config, std::shared_ptr<store::DB> db,
                                   EmbeddingOptions options)
    : config_(config),
      db_(std::move(db)),
      options_(options),
      http_(std::make_unique<httpc::Client>()),
      vectors_(std::make_unique<VectorStore>(db_, config_.Embedding.Model)) {}

EmbeddingService::~EmbeddingService() = default;

act::Result<std::string> EmbeddingService::doEmbeddingRequest(const std::string& url, const std::string& body) {
  // A URL that cannot be used fails here, before any attempt, so it is never retried or slept on.
  if (auto st = CheckURL(url); !st) return act::Fail(act::Errorf("创建请求失败: {}", st.error()));
  httpc::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json", "Authorization: Bearer " + config_.OpenAI.APIKey};
  request.body = body;
  request.timeout = options_.request_timeout;
  act::Error last;
  // With the default retry_unit, the wait is 2 s before attempt 2 and 4 s before attempt 3.
  // Network errors, 429 and 5xx are retried. Any other status other than 200 returns at once. The
  // metric is counted once per call, not once per attempt.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      const auto wait = options_.retry_unit * (attempt - 1);
      act::Log("Embedding API 重试 ({}/{})，等待 {}", attempt, kMaxAttempts, act::FormatDuration(wait));
      std::this_thread::sleep_for(wait);
    }
    auto reply = http_->Perform({}, request);
    if (!reply) {
      act::Log("Embedding API 网络错误: {}", reply.error());
      last = reply.error();
      continue;
    }
    if (reply->status == 200) {
      metrics::CountEmbeddingCall("ok");
      return std::move(reply->body);
    }
    act::Error status_error = act::Errorf("embedding API 返回 {}: {}", reply->status, reply->body);
    if (reply->status == 429 || reply->status >= 500) {
      act::Log("Embedding API 限流/服务端错误: {}", reply->status);
      last = std::move(status_error);
      continue;
    }
    metrics::CountEmbeddingCall("error");
    return act::Fail(std::move(status_error));
  }
  // Reached only when every attempt failed in a retryable way. last then holds the error of the
  // final attempt.
  metrics::CountEmbeddingCall("error");
  return act::Fail(act::Errorf("调用 embedding API 失败（已重试 {} 次）: {}", kMaxAttempts, last));
}

act::Result<std::vector<float>> EmbeddingService::GenerateEmbedding(std::string_view text) {
  const config::EmbeddingConfig& ec = config_.Embedding;
  // An empty model is refused before any network traffic.
  if (ec.Model.empty()) return act::Fail(act::Error("embedding 未配置（model 为空），无法生成向量"));
  text = FirstCodePoints(text, kMaxInputChars);

  nlohmann::ordered_json request;
  request["model"] = ec.Model;
  request["input"] = std::string(text);
  // A dimensions of 0 leaves the field out, so the endpoint uses the model's own length.
  if (ec.Dimensions != 0) request["dimensions"] = ec.Dimensions;
  std::string body;
  try {
    // Invalid UTF-8 in a page file is sent as U+FFFD rather than refused.
    body = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return act::Fail(act::Errorf("序列化请求失败: {}", act::Error(e.what())));
  }

  auto raw = doEmbeddingRequest(EmbeddingsEndpoint(config_.OpenAI.BaseURL), body);
  if (!raw) return act::Fail(raw.error());

  std::vector<float> vector;
  std::int64_t total_tokens = 0;
  try {
    const nlohmann::json reply = nlohmann::json::parse(*raw);
    // A reply that is not an object is thrown into the same catch as bad JSON, so both give one
    // kind of error.
    if (!reply.is_object()) throw nlohmann::json::type_error::create(302, "reply is not an object", nullptr);
    // A non-null error member wins over any data. Its message and type are used only when they are
    // strings, and are empty otherwise.
    if (auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
      auto text_of = [&](const char* key) {
        auto it = err->find(key);
        return it != err->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      return act::Fail(act::Errorf("embedding API 错误: {} ({})", text_of("message"), text_of("type")));
    }
    auto data = reply.find("data");
    if (data == reply.end() || data->is_null() || data->empty()) {
      return act::Fail(act::Error("embedding API 返回空数据"));
    }
    const nlohmann::json& first = data->at(0);
    // A missing or null embedding leaves the vector empty without an error. With Dimensions set,
    // the resize below then turns it into all zeros.
    if (auto e = first.find("embedding"); e != first.end() && !e->is_null()) vector = e->get<std::vector<float>>();
    if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
      total_tokens = usage->value("total_tokens", std::int64_t{0});
    }
  } catch (const nlohmann::json::exception& e) {
    return act::Fail(act::Errorf("解析响应失败: {}", act::Error(e.what())));
  }

  // resize cuts a longer reply and pads a shorter one with zeros. For example, with Dimensions
  // 256, a reply of 1536 keeps its first 256 components, and a reply of 128 gains 128 zeros.
  if (ec.Dimensions > 0 && static_cast<std::int64_t>(vector.size()) != ec.Dimensions) {
    act::Log("Embedding 维度不匹配(模型未生效 dimensions 参数): 期望 {}, 实际 {}, 将截断", ec.Dimensions, vector.size());
    vector.resize(static_cast<std::size_t>(ec.Dimensions), 0.0f);
  }
  act::Log("Embedding 生成成功: 维度={}, tokens={}", vector.size(), total_tokens);
  return vector;
}

act::Status EmbeddingService::StoreEmbedding(const std::string& page, std::span<const float> vector,
                                             const std::string& model) {
  // One timestamp fills both columns. On conflict the update leaves created_at out, so the first
  // insert time stays.
  const act::SystemTime now = std::chrono::system_clock::now();
  auto r = db_->Exec(
      "INSERT INTO wiki_embeddings (page_id, embedding, model, dimensions, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(page_id) DO UPDATE SET embedding = excluded.embedding, model = excluded.model, "
      "dimensions = excluded.dimensions, updated_at = excluded.updated_at",
      {page, store::Blob{EncodeEmbedding(vector)}, model, static_cast<std::int64_t>(vector.size()), now, now});
  if (!r) return act::Fail(act::Errorf("存储向量失败: {}", r.error()));
  return {};
}

act::Result<std::vector<PageEmbedding>> EmbeddingService::GetAllEmbeddingsForModel(const std::string& model) {
  // The inner join drops vectors whose page row is gone.
  auto rows = db_->Query(
      "SELECT we.page_id AS page_id, we.embedding AS embedding FROM wiki_embeddings we "
      "INNER JOIN wiki_pages wp ON we.page_id = wp.id WHERE we.model = ?",
      {model});
  if (!rows) return act::Fail(act::Errorf("查询所有向量失败: {}", rows.error()));
  std::vector<PageEmbedding> out;
  out.reserve(rows->records.size());
  for (const store::Record& r : rows->records) {
    // A malformed blob still yields an entry, with an empty vector.
    out.push_back({r.Str("page_id"), DecodeEmbedding(r.Str("embedding"))});
  }
  return out;
}

act::Result<std::vector<VectorSearchResult>> EmbeddingService::Search(std::string_view query, std::int64_t limit) {
  // The query passes through GenerateEmbedding like a page does, so it is cut and fitted the same
  // way and its length matches the stored vectors.
  auto query_vector = GenerateEmbedding(query);
  if (!query_vector) return act::Fail(act::Errorf("生成查询向量失败: {}", query_vector.error()));

  // A negative limit is clamped to 0, which ranks nothing. The callback logs each stored page
  // whose vector length differs from the query's.
  auto ranked = vectors_->TopK(*query_vector, limit < 0 ? 0 : static_cast<std::size_t>(limit),
                               [&](const std::string& page, std::size_t length) {
                                 act::Log("跳过页面 {}：向量维度({})与查询向量({})不一致，可能使用了不同 embedding 模型",
                                          page, length, query_vector->size());
                               });
  if (!ranked) return act::Fail(act::Errorf("获取页面向量失败: {}", ranked.error()));

  const double w = config_.Embedding.ScoreWeight;
  std::vector<VectorSearchResult> hits;
  hits.reserve(ranked->size());
  for (const ScoredPage& page : *ranked) {
    // This runs one lookup per ranked page. A page with no wiki_index row, or a failed lookup, is
    // dropped, so fewer than limit hits can come back.
    auto rows = db_->Query(
        "SELECT wi.page_title AS page_title, COALESCE(wi.summary, '') AS summary, "
        "COALESCE(wi.category, '') AS category, wi.page_slug AS page_slug, "
        "COALESCE(wp.file_path, '') AS file_path FROM wiki_index wi "
        "LEFT JOIN wiki_pages wp ON wi.page_id = wp.id WHERE wi.page_id = ?",
        {page.PageID});
    if (!rows) {
      act::Log("查询页面详情失败 [{}]: {}", page.PageID, rows.error());
      continue;
    }
    if (rows->records.empty()) continue;  // no index row: not a hit
    const store::Record& r = rows->records.front();
    VectorSearchResult hit;
    hit.PageID = page.PageID;
    hit.Title = r.Str("page_title");
    hit.Summary = r.Str("summary");
    hit.Category = r.Str("category");
    hit.Slug = r.Str("page_slug");
    hit.FilePath = r.Str("file_path");
    hit.Score = page.Score;
    hit.KeywordScore = computeKeywordScore(query, hit.Title, hit.Summary);
    // For example, with w = 0.7, Score 0.8 and KeywordScore 0.5, the result is 0.56 + 0.15 = 0.71.
    hit.FinalScore = hit.Score * w + (1 - w) * hit.KeywordScore;
    hits.push_back(std::move(hit));
  }
  // Equal final scores keep their similarity order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorSearchResult& a, const VectorSearchResult& b) { return a.FinalScore > b.FinalScore; });
  return hits;
}

}  // namespace embedding
