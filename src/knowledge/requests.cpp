/*
 * Answers the chat knowledge tools' four request types without the knowledge agent. Handle picks a
 * handler by type and turns a failure raised inside it into a failed response. Search asks the
 * injected vector search first and falls back to a LIKE search over wiki_index. Save writes a raw
 * chat file under raw/chat and inserts a 'pending' knowledge_sources row. List pages through
 * product pages, and doc_list gives the sources linked to one product page with download URLs.
 * Each successful answer is JSON text, except the plain "nothing found" message for a search.
 */
#include "knowledge/requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "act/assert.h"
#include "act/fd.h"
#include "act/file.h"
#include "act/log.h"
#include "act/strings.h"
#include "pathguard/pathguard.h"

namespace knowledge {

namespace {

// Used when "limit" is missing, not an integer or 0; a negative limit is passed on to the SQL
// unchanged.
constexpr std::int64_t kDefaultSearchLimit = 5;
// Used when "page_size" is missing or not positive.
constexpr std::int64_t kDefaultPageSize = 20;
// Sent as a successful result, not an error, when a search finds nothing.
constexpr std::string_view kNothingFound = "没有找到相关知识";

// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  // Empty elements are skipped, so {"/w", "", "raw/chat"} gives "/w/raw/chat"; all-empty input
  // returns "" instead of cleaning an empty string.
  std::string out;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out += e;
  }
  if (out.empty()) return "";
  return pathguard::CleanPath(out);
}

// An absolute path is only cleaned; a relative one is put under the wiki root, so "entities/x.md"
// with root "/w" gives "/w/entities/x.md".
std::string Rooted(const std::string& wikiRoot, const std::string& path) {
  if (!path.empty() && path.front() == '/') return pathguard::CleanPath(path);
  return JoinPath({wikiRoot, path});
}

// Writes a new file (mode 0644 before the umask). Unlike act::WriteFile it
// never replaces an existing file: a save must not overwrite another's note.
act::Status WriteNewFile(const std::string& path, std::string_view content) {
  // O_EXCL makes the open fail if the path already exists, so the save reports an error instead of
  // overwriting.
  act::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return act::Fail(act::PathError("open", path, errno));
  if (int err = act::WriteAll(fd.get(), content); err != 0) return act::Fail(act::PathError("write", path, err));
  // A failing close is reported like a failing write, so the save is not confirmed for a file that
  // did not close cleanly.
  if (int err = fd.Close(); err != 0) return act::Fail(act::PathError("close", path, err));
  return {};
}

bool FileExists(const std::string& path) {
  // lstat does not follow symlinks, so even a dangling link makes the name count as taken.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Field order is request ID, success flag, result, error; Failed leaves result empty and Ok leaves
// error empty.
KnowledgeResponse Ok(const KnowledgeRequest& r, std::string result) { return {r.ID, true, std::move(result), {}}; }
KnowledgeResponse Failed(const KnowledgeRequest& r, std::string error) { return {r.ID, false, {}, std::move(error)}; }

// The shared filter of the product list: all products for an empty text,
// else the titles that contain it literally.
constexpr std::string_view kProductFilter =
    "wp.page_type = 'entity' AND wp.category = 'product' "
    "AND (? = '' OR wp.title LIKE '%' || ? || '%' ESCAPE '\\')";

}  // namespace

// A missing or non-string value gives "", so a numeric "query" is read as empty.
std::string ParamText(const KnowledgeRequest& request, const std::string& key) {
  auto it = request.Params.find(key);
  if (it == request.Params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Floats, numeric strings and missing keys all give 0; an unsigned value above the int64 maximum
// is clamped, so 2^63 becomes 9223372036854775807.
std::int64_t ParamInt(const KnowledgeRequest& request, const std::string& key) {
  auto it = request.Params.find(key);
  if (it == request.Params.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

// Splits on runs of whitespace, ASCII or full-width commas and semicolons, and the enumeration
// comma, and drops pieces that trim to nothing; "  foo，bar  baz" gives foo, bar, baz.
std::vector<std::string> splitKeywords(std::string_view text) {
  static const RE2 separators("[\\s，、,;；]+");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t start = 0;
  auto add = [&](std::string_view piece) {
    piece = act::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  // Each match is searched from `start`; the text between `start` and the separator becomes a
  // piece, and `start` moves past the separator.
  while (start <= text.size() &&
         separators.Match(input, start, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto at = static_cast<std::size_t>(match.data() - text.data());
    add(text.substr(start, at - start));
    start = at + match.size();
    if (match.empty()) ++start;  // the pattern needs one character; kept for safety
  }
  // Adds the text after the last separator; a trailing separator leaves nothing here.
  if (start < text.size()) add(text.substr(start));
  return out;
}

// Prefixes the LIKE wildcards and the backslash with a backslash to suit ESCAPE '\', so the
// keyword "50%" is matched literally as "50\%".
std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string keywordHitPath(const std::string& wikiRoot, const std::string& pageType, const std::string& category,
                           const std::string& slug, const std::string& filePath) {
  // When the page has no file_path, the path is built from the page type: "entity" with category
  // "product" and slug "foo" gives entities/product/foo.md; any type other than entity or concept
  // goes under topics.
  std::string path = filePath;
  if (path.empty()) {
    const std::string_view dir = pageType == "entity" ? "entities" : pageType == "concept" ? "concepts" : "topics";
    path = JoinPath({dir, category, slug + ".md"});
  }
  return Rooted(wikiRoot, path);
}

std::string vectorHitPath(const std::string& wikiRoot, const std::string& category, const std::string& slug,
                          const std::string& filePath) {
  // Unlike keywordHitPath, the fallback has no page-type directory: root/category/slug.md.
  if (!filePath.empty()) return Rooted(wikiRoot, filePath);
  return JoinPath({wikiRoot, category, slug + ".md"});
}

std::string downloadURL(std::string_view baseURL, std::string_view filePath, std::string_view originalFilePath) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  // The original file path wins over the raw path when present; slashes trimmed at the join keep
  // exactly one, so base "X//" with "/raw/a.pdf" gives "X/raw/a.pdf".
  std::string_view path = originalFilePath.empty() ? filePath : originalFilePath;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", baseURL, path);
}

std::string formatDocTime(std::string_view stored) {
  act::SystemTime t;
  // A stored time that does not parse is shown as the zero time string instead of failing the
  // whole list.
  if (!act::ParseTime(stored, t)) return "0001-01-01 00:00:00";
  return act::FormatSQLTime(t);
}

std::string SearchResultsJSON(const std::vector<SearchResult>& results) {
  // Starts as JSON null and becomes an array on the first push_back; the search handler never
  // calls this with no results.
  nlohmann::ordered_json out = nullptr;
  for (const auto& r : results) {
    out.push_back({{"title", r.Title}, {"summary", r.Summary}, {"category", r.Category}, {"path", r.Path}});
  }
  return act::DumpJSON(out);
}

std::string ProductPageJSON(const ProductPage& page) {
  // With no items on the page this stays JSON null, so "items" is written as null rather than an
  // empty array.
  nlohmann::ordered_json items = nullptr;
  for (const auto& p : page.Items) {
    items.push_back({{"id", p.ID}, {"name", p.Name}, {"slug", p.Slug}, {"doc_count", p.DocCount}});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["page"] = page.Page;
  out["total"] = page.Total;
  return act::DumpJSON(out);
}

std::string DocEntriesJSON(const std::vector<DocEntry>& docs) {
  // As in ProductPageJSON, an empty list stays JSON null.
  nlohmann::ordered_json out = nullptr;
  for (const auto& d : docs) {
    out.push_back({{"id", d.ID},
                   {"doc_name", d.DocName},
                   {"doc_type", d.DocType},
                   {"file_path", d.FilePath},
                   {"original_file_path", d.OriginalFilePath},
                   {"download_url", d.DownloadURL},
                   {"summary", d.Summary},
                   {"added_at", d.AddedAt}});
  }
  return act::DumpJSON(out);
}

std::string RawChatFile(const std::string& title, const std::string& category, const std::string& tags,
                        const std::string& content) {
  // Front-matter block marked source: chat, a blank line, then the content; the values are
  // inserted as given.
  return fmt::format("---\ntitle: {}\ncategory: {}\ntags: {}\nsource: chat\n---\n\n{}", title, category, tags,
                     content);
}

RequestHandler::RequestHandler(config::Config config, std::shared_ptr<store::DB> db, RequestOptions options)
    : config_(std::move(config)), db_(std::move(db)), options_(std::move(options)) {}

act::SystemTime RequestHandler::now() const {
  // The injected clock, when set, also decides source IDs and added_at.
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

KnowledgeResponse RequestHandler::Handle(const KnowledgeRequest& request) {
  // Dispatch by exact type string; an unknown type is answered as a failure, not raised.
  auto answered = act::Catch([&] {
    if (request.Type == kRequestSearch) return handleSearchRequest(request);
    if (request.Type == kRequestSave) return handleSaveRequest(request);
    if (request.Type == kRequestList) return handleListRequest(request);
    if (request.Type == kRequestDocList) return handleDocListRequest(request);
    return Failed(request, fmt::format("unknown request type: {}", request.Type));
  });
  // A failure raised inside a handler becomes a failed response carrying its text.
  if (!answered) return Failed(request, answered.error().text());
  return *std::move(answered);
}

// ---- search ----

KnowledgeResponse RequestHandler::handleSearchRequest(const KnowledgeRequest& request) {
  const std::string query = ParamText(request, "query");
  std::int64_t limit = ParamInt(request, "limit");
  if (limit == 0) limit = kDefaultSearchLimit;
  act::Log("Knowledge search query: {}, limit: {}", query, limit);
  auto hits = executeSearch(query, limit);
  // Only a keyword-search failure reaches here; vector failures have already fallen back.
  if (!hits) return Failed(request, fmt::format("搜索失败: {}", hits.error()));
  if (hits->empty()) return Ok(request, std::string(kNothingFound));
  return Ok(request, SearchResultsJSON(*hits));
}

act::Result<std::vector<SearchResult>> RequestHandler::executeSearch(const std::string& query, std::int64_t limit) {
  // Any empty optional from vectorSearch (not configured, failed, or no hits) leads to the keyword
  // search.
  if (auto hits = vectorSearch(query, limit)) return *std::move(hits);
  return keywordSearch(query, limit);
}

std::optional<std::vector<SearchResult>> RequestHandler::vectorSearch(const std::string& query, std::int64_t limit) {
  // Runs only with an embedding model and the service that goes with it.
  if (config_.Embedding.Model.empty() || !options_.vectorSearch) return std::nullopt;
  auto hits = options_.vectorSearch(query, limit);
  if (!hits) {
    act::Log("Vector search failed, falling back to keyword search: {}", hits.error());
    return std::nullopt;
  }
  // No vector hits also counts as a miss, so the keyword search still gets its chance.
  if (hits->empty()) return std::nullopt;
  act::Log("Vector search returned {} results", hits->size());
  std::vector<SearchResult> out;
  out.reserve(hits->size());
  for (const VectorHit& h : *hits) {
    out.push_back({h.Title, h.Summary, h.Category, vectorHitPath(config_.WikiRoot, h.Category, h.Slug, h.FilePath)});
  }
  return out;
}

act::Result<std::vector<SearchResult>> RequestHandler::keywordSearch(const std::string& query, std::int64_t limit) {
  // Logs only; the keyword search runs the same whether or not embedding is configured.
  if (config_.Embedding.Model.empty() || !options_.vectorSearch) {
    act::Log("Embedding not configured, using keyword search only");
  }
  act::Log("Falling back to keyword search");
  const std::vector<std::string> keywords = splitKeywords(query);
  act::Log("Search keywords: {}", act::FormatList(keywords));
  // A query made only of separators returns no results, which the handler answers with the
  // nothing-found message.
  if (keywords.empty()) return std::vector<SearchResult>{};

  std::string conditions;
  std::vector<store::Value> args;
  std::vector<std::string> shown;
  // Every keyword is tried against title, tags and summary, all ORed: two keywords give six
  // conditions and seven arguments with the limit.
  for (const std::string& keyword : keywords) {
    const std::string pattern = "%" + escapeLike(keyword) + "%";
    for (std::string_view column : {"wi.page_title", "wi.tags", "wi.summary"}) {
      if (!conditions.empty()) conditions += " OR ";
      conditions += fmt::format("{} LIKE ? ESCAPE '\\'", column);
      args.emplace_back(pattern);
      shown.push_back(pattern);
    }
  }
  args.emplace_back(limit);
  shown.push_back(std::to_string(limit));
  // LEFT JOIN keeps index rows whose page is missing; their file_path then yields a derived path.
  const std::string sql =
      "SELECT DISTINCT wi.page_title AS page_title, wi.summary AS summary, wi.category AS category, "
      "wi.page_slug AS page_slug, wi.page_type AS page_type, wp.file_path AS file_path "
      "FROM wiki_index wi LEFT JOIN wiki_pages wp ON wi.page_id = wp.id WHERE " +
      conditions + " LIMIT ?";
  act::Log("Search SQL: {}", sql);
  act::Log("Search args: {}", act::FormatList(shown));

  auto rows = db_->Query(sql, args);
  if (!rows) {
    act::Log("Search error: {}", rows.error());
    return act::Fail(act::Errorf("查询 wiki_index 失败: {}", rows.error()));
  }
  std::vector<SearchResult> out;
  // Duplicates by slug are dropped after the SQL LIMIT, so fewer than `limit` results can come
  // back.
  std::set<std::string> seen;
  store::FetchRow(*rows, [&](const store::Record& r) {
    const std::string slug = r.Str("page_slug");
    if (!seen.insert(slug).second) return true;
    out.push_back({r.Str("page_title"), r.Str("summary"), r.Str("category"),
                   keywordHitPath(config_.WikiRoot, r.Str("page_type"), r.Str("category"), slug, r.Str("file_path"))});
    return true;
  });
  return out;
}

// ---- save ----

std::string RequestHandler::newSourceID() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(now().time_since_epoch()).count();
  // The base is seconds since the epoch followed, unpadded, by the last three digits of the
  // nanosecond count: ns = 12000000345 gives "src-12345".
  const std::string base = fmt::format("src-{}{}", ns / 1000000000, (ns % 1000000000) % 1000);
  auto taken = [&](const std::string& id) {
    // An ID counts as taken if its raw file exists or a source row has it; a failed query counts
    // as free.
    if (FileExists(JoinPath({config_.WikiRoot, "raw/chat", id + ".md"}))) return true;
    auto rows = db_->Query("SELECT 1 FROM knowledge_sources WHERE id = ?", {id});
    return rows && !rows->records.empty();
  };
  std::string id = base;
  // Collisions get suffixes -2, -3 and so on until both checks pass.
  for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

// Missing parameters become empty strings; nothing here requires a title or content.
KnowledgeResponse RequestHandler::handleSaveRequest(const KnowledgeRequest& request) {
  const std::string category = ParamText(request, "category");
  const std::string title = ParamText(request, "title");
  const std::string content = ParamText(request, "content");
  const std::string tags = ParamText(request, "tags");

  const std::string id = newSourceID();
  const std::string rel = fmt::format("raw/chat/{}.md", id);
  const std::string dir = JoinPath({config_.WikiRoot, "raw/chat"});
  if (auto st = act::MakeDirs(dir); !st) {
    act::Log("Failed to create raw dir {} for source {}: {}", dir, id, st.error());
    return Failed(request, fmt::format("创建原始文件目录失败: {}", st.error()));
  }
  // The file is written before the row is inserted; if the insert then fails, the file remains and
  // its ID is skipped by later saves.
  if (auto st = WriteNewFile(JoinPath({config_.WikiRoot, rel}), RawChatFile(title, category, tags, content)); !st) {
    act::Log("Failed to write raw file for source {}: {}", id, st.error());
    return Failed(request, fmt::format("写入文件失败: {}", st.error()));
  }

  // The author is the request's user, else the session's user via the hook, else
  // "knowledge-agent".
  std::string addedBy = request.UserID;
  if (addedBy.empty() && !request.SessionID.empty() && options_.sessionUser) {
    addedBy = options_.sessionUser(request.SessionID);
  }
  if (addedBy.empty()) addedBy = "knowledge-agent";

  // The row is stored with the relative raw path and status 'pending', which is what the
  // pending-sources poller looks for.
  auto inserted = db_->Exec(
      "INSERT INTO knowledge_sources \n\t\t(id, type, title, raw_file_path, tags, added_by, processing_status, "
      "added_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {id, std::string("chat"), title, rel, tags, addedBy, std::string("pending"), now()});
  if (!inserted) {
    act::Log("Failed to insert into knowledge_sources: {}", inserted.error());
    return Failed(request, fmt::format("保存到数据库失败: {}", inserted.error()));
  }
  act::Log("Knowledge saved to queue: {} ({})", id, title);
  return Ok(request, fmt::format("知识已进入处理队列: {}", title));
}

// ---- product list ----

KnowledgeResponse RequestHandler::handleListRequest(const KnowledgeRequest& request) {
  const std::string product = ParamText(request, "product");
  std::int64_t page = ParamInt(request, "page");
  // Page numbers start at 1; zero, negative or missing values become the first page.
  if (page <= 0) page = 1;
  std::int64_t pageSize = ParamInt(request, "page_size");
  if (pageSize <= 0) pageSize = kDefaultPageSize;
  act::Log("Product list query: product={} page={} pageSize={}", product, page, pageSize);
  auto listed = executeProductList(product, page, pageSize);
  if (!listed) return Failed(request, fmt::format("查询产品列表失败: {}", listed.error()));
  return Ok(request, ProductPageJSON(*listed));
}

act::Result<ProductPage> RequestHandler::executeProductList(const std::string& product, std::int64_t page,
                                                            std::int64_t pageSize) {
  ProductPage out;
  out.Page = page;
  const std::string escaped = escapeLike(product);
  // The filter's first placeholder takes the raw text to test for empty, the second the escaped
  // text for the LIKE, so an empty product counts every entity page of category product.
  auto counted = db_->Query(fmt::format("SELECT COUNT(DISTINCT wp.id) AS total FROM wiki_pages wp WHERE {}",
                                        kProductFilter),
                            {product, escaped});
  if (!counted) return act::Fail(act::Errorf("查询产品总数失败: {}", counted.error()));
  if (!counted->records.empty()) out.Total = counted->records.front().Int("total");

  // A page far beyond the end must not overflow the offset.
  std::int64_t offset = 0;
  // Offset is pageSize times page minus one: page 3 of 20 gives 40; an overflowing product is
  // clamped to the maximum, giving an empty page.
  if (__builtin_mul_overflow(pageSize, page - 1, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  // Newest pages come first; doc_count counts distinct linked sources and is 0 for a page with no
  // links.
  auto rows = db_->Query(
      fmt::format("SELECT wp.id AS id, wp.title AS title, wp.slug AS slug, COUNT(DISTINCT kdl.source_id) AS doc_count "
                  "FROM wiki_pages wp LEFT JOIN knowledge_doc_links kdl ON wp.id = kdl.page_id "
                  "WHERE {} GROUP BY wp.id ORDER BY wp.updated_at DESC LIMIT ? OFFSET ?",
                  kProductFilter),
      {product, escaped, pageSize, offset});
  if (!rows) return act::Fail(act::Errorf("查询产品列表失败: {}", rows.error()));
  store::FetchRow(*rows, [&](const store::Record& r) {
    out.Items.push_back({r.Str("id"), r.Str("title"), r.Str("slug"), r.Int("doc_count")});
    return true;
  });
  return out;
}

// ---- product documents ----

KnowledgeResponse RequestHandler::handleDocListRequest(const KnowledgeRequest& request) {
  const std::string slug = ParamText(request, "slug");
  // The slug is required; an empty one is rejected before any query.
  if (slug.empty()) return Failed(request, "缺少产品 slug 参数");
  act::Log("Product document list query: slug={}", slug);
  auto docs = executeProductDocList(slug);
  if (!docs) return Failed(request, fmt::format("查询产品文档列表失败: {}", docs.error()));
  return Ok(request, DocEntriesJSON(*docs));
}

act::Result<std::vector<DocEntry>> RequestHandler::executeProductDocList(const std::string& slug) {
  // Inner joins keep only sources linked to the page with this slug, newest first; COALESCE makes
  // a missing original path empty, so the download URL falls back to the raw path.
  auto rows = db_->Query(
      "SELECT ks.id AS id, ks.title AS title, ks.type AS type, ks.raw_file_path AS raw_file_path, "
      "COALESCE(ks.original_file_path, '') AS original_file_path, ks.added_at AS added_at "
      "FROM knowledge_sources ks "
      "JOIN knowledge_doc_links kdl ON ks.id = kdl.source_id "
      "JOIN wiki_pages wp ON wp.id = kdl.page_id "
      "WHERE wp.slug = ? ORDER BY ks.added_at DESC",
      {slug});
  if (!rows) return act::Fail(act::Errorf("查询文档列表失败: {}", rows.error()));
  std::vector<DocEntry> out;
  store::FetchRow(*rows, [&](const store::Record& r) {
    DocEntry d;
    d.ID = r.Str("id");
    d.DocName = r.Str("title");
    d.DocType = r.Str("type");
    d.FilePath = r.Str("raw_file_path");
    d.OriginalFilePath = r.Str("original_file_path");
    d.AddedAt = formatDocTime(r.Str("added_at"));
    d.DownloadURL = downloadURL(config_.DocServerBaseURL, d.FilePath, d.OriginalFilePath);
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

}  // namespace knowledge
