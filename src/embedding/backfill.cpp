/*
 * Finds wiki pages whose stored vector is missing or stale and fills it in through
 * EmbeddingService. Both page queries share one lacking condition and one argument order, so a
 * page stays selected until a vector with the configured model and dimensions, newer than the
 * page, is stored. The embedded text is the title plus at most 2000 code points of the page file,
 * read only when it lies inside the wiki root. EmbeddingPoller does this on its own thread, one
 * batch per period tick, until its destructor or the outer stop token ends it.
 */
#include "embedding/backfill.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "act/log.h"
#include "act/utf8.h"

namespace embedding {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPageTextChars = 2000;

// The lacking-vector condition over `wiki_pages wp LEFT JOIN wiki_embeddings
// we`; binds the model, then the dimensions twice.
constexpr const char* kLacking =
    "we.page_id IS NULL OR we.model IS NOT ? OR (? > 0 AND we.dimensions IS NOT ?) "
    "OR (datetime(wp.updated_at) > datetime(we.updated_at) AND datetime(wp.updated_at) <= datetime('now'))";

act::Result<std::vector<WikiPageRef>> QueryPages(store::DB& db, const config::Config& config, const std::string& sql,
                                                 std::vector<store::Value> extra) {
  // The three lacking-condition values come first and `extra` after them, in the order of the
  // placeholders: kLacking's three, then LIMIT in GetPagesWithoutEmbeddings.
  std::vector<store::Value> args{config.Embedding.Model, config.Embedding.Dimensions, config.Embedding.Dimensions};
  for (store::Value& v : extra) args.push_back(std::move(v));
  auto rows = db.Query(sql, args);
  if (!rows) return act::Fail(rows.error());
  std::vector<WikiPageRef> out;
  out.reserve(rows->records.size());
  for (const store::Record& r : rows->records) out.push_back({r.Str("id"), r.Str("title"), r.Str("file_path")});
  return out;
}

// True when `file` lies inside `root`, both with their links resolved.
bool Inside(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  // The root is resolved weakly, as it need not fully exist; the file must exist, and canonical
  // resolves its links, so a link in the wiki that points elsewhere is refused.
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path f = fs::canonical(file, ec);
  if (ec) return false;
  auto ri = r.begin(), fi = f.begin();
  // Compared element by element, so /wiki does not contain /wiki2/page.md as a plain string-prefix
  // test would claim.
  for (; ri != r.end(); ++ri, ++fi) {
    if (ri->empty()) continue;  // the trailing "" of a root ending in "/"
    if (fi == f.end() || *ri != *fi) return false;
  }
  return true;
}

// The first 2000 code points of a page file inside the wiki root; nullopt
// when it cannot be read (or lies outside the root, which is logged).
std::optional<std::string> ReadPageText(const config::Config& config, const std::string& id, const std::string& path) {
  // Relative paths are taken from the wiki root; absolute ones are used as given but must still
  // lie inside it.
  const fs::path file = path.starts_with('/') ? fs::path(path) : fs::path(config.WikiRoot) / path;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  if (!Inside(config.WikiRoot, file)) {
    act::Log("Page {}: file {} lies outside the wiki root, embedding the title only", id, path);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // 2000 code points take at most 8000 bytes.
  std::string text(kPageTextChars * 4, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Counts code points over the bytes read, an invalid byte counting as one; cutting after the
  // 2000th keeps characters whole, and a shorter file is kept entire.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < kPageTextChars; ++count) {
    std::size_t width = 1;
    act::DecodeRune(text, i, width);
    i += width;
  }
  text.resize(i);
  return text;
}

// Waits until `when` or a stop request; false when stopped.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point when) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so wait_until returns false both on timeout and on a stop
  // request, and stop_requested tells them apart. The mutex and variable are local, so only the
  // stop token can end the wait early.
  return !cv.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

act::Result<std::vector<WikiPageRef>> GetPagesWithoutEmbeddings(store::DB& db, const config::Config& config,
                                                                 std::int64_t limit) {
  auto pages = QueryPages(db, config,
                          std::string("SELECT wp.id AS id, wp.title AS title, COALESCE(wp.file_path, '') AS file_path "
                                      "FROM wiki_pages wp LEFT JOIN wiki_embeddings we ON wp.id = we.page_id WHERE ") +
                              kLacking + " LIMIT ?",
                          {limit});
  if (!pages) return act::Fail(act::Errorf("查询无向量的页面失败: {}", pages.error()));
  return pages;
}

act::Result<std::vector<WikiPageRef>> PagesWithoutEmbeddingsOldestFirst(store::DB& db, const config::Config& config) {
  auto pages = QueryPages(db, config,
                          std::string("SELECT wp.id AS id, wp.title AS title, COALESCE(wp.file_path, '') AS file_path "
                                      "FROM wiki_pages wp LEFT JOIN wiki_embeddings we ON wp.id = we.page_id WHERE ") +
                              kLacking + " ORDER BY wp.created_at ASC",
                          {});
  if (!pages) return act::Fail(act::Errorf("查询页面列表失败: {}", pages.error()));
  return pages;
}

void EnsureEmbeddingIndex(store::DB& db) {
  auto st = db.ExecScript(
      "CREATE INDEX IF NOT EXISTS idx_wiki_embeddings_state "
      "ON wiki_embeddings(page_id, model, dimensions, updated_at)");
  // A failure is only logged and the poller carries on.
  if (!st) act::Log("Failed to create the embedding state index: {}", st.error());
}

bool generatePageEmbedding(EmbeddingService& service, const std::string& id, const std::string& title,
                           const std::string& path) {
  act::Log("Generating embedding for page: {} ({})", id, title);
  // With no path, or a file that cannot be read, the title alone is embedded.
  std::string text = title;
  if (!path.empty()) {
    if (auto content = ReadPageText(service.config(), id, path)) text += "\n\n" + *content;
  }
  auto vector = service.GenerateEmbedding(text);
  if (!vector) {
    act::Log("Failed to generate embedding for page {}: {}", id, vector.error());
    return false;
  }
  // The vector is stored under the configured model, the value kLacking compares, so the page
  // leaves the lacking set.
  if (auto st = service.StoreEmbedding(id, *vector, service.config().Embedding.Model); !st) {
    act::Log("Failed to store embedding for page {}: {}", id, st.error());
    return false;
  }
  act::Log("Embedding stored for page: {} ({})", id, title);
  return true;
}

EmbeddingPoller::EmbeddingPoller(EmbeddingService& service, std::stop_token stop, PollerOptions options)
    : service_(service), options_(options) {
  // The thread is started in the body, after service_ and options_ are set, because it uses them
  // at once.
  thread_ = std::jthread([this, stop](std::stop_token own) { pollPendingEmbeddings(own, stop); });
}

EmbeddingPoller::~EmbeddingPoller() {
  // The stop also wakes SleepUntil through the combined token; join then waits for a batch in
  // progress to finish, as the batch loop does not check the token.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EmbeddingPoller::pollPendingEmbeddings(std::stop_token own, std::stop_token outer) {
  // One token for both: the owner's stop and the processor's cancellation.
  std::stop_source both;
  // A callback runs at once if its token is already stopped; both are declared after `both`, so
  // they are destroyed before it.
  std::stop_callback on_own(own, [&] { both.request_stop(); });
  std::stop_callback on_outer(outer, [&] { both.request_stop(); });
  const std::stop_token stop = both.get_token();

  act::Log("Pending embeddings poller started");
  EnsureEmbeddingIndex(service_.db());
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<clock::duration>(options_.period);
  const clock::time_point start = clock::now();
  clock::time_point next = start + period;
  while (SleepUntil(stop, next)) {
    // The tick is taken: the next one is the first after now. When that falls
    // due during the batch, the wait above returns at once (the held tick);
    // the ones after it are dropped.
    const auto since = clock::now() - start;
    // Example: period 10 s. The wait ending at 10 s gives next = 20 s; if the batch lasts until 35
    // s, the next wait returns at once for the 20 s tick, then since is 35 s, so next is 40 s and
    // the 30 s tick is dropped.
    next = start + (since / period + 1) * period;

    auto pages = GetPagesWithoutEmbeddings(service_.db(), service_.config(), options_.batch);
    if (!pages) {
      // A failed query is only logged, and the loop waits for the next tick.
      act::Log("Failed to get pages without embeddings: {}", pages.error());
      continue;
    }
    if (pages->empty()) continue;
    act::Log("Found {} pages without embeddings", pages->size());
    // Results are not checked: a page that failed stays lacking and is picked up again in a later
    // batch.
    for (const WikiPageRef& page : *pages) generatePageEmbedding(service_, page.ID, page.Title, page.FilePath);
  }
  act::Log("Pending embeddings poller stopping");
}

}  // namespace embedding
