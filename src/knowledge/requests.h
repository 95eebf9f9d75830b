// The answers to knowledge requests: search the knowledge base, save a chat
// note as a new source, list product pages, list one product's documents.
//
// Each handler reads its arguments from the request's Params, works on the
// knowledge store and the wiki tree, and produces one KnowledgeResponse:
// compact JSON for result sets (HTML-safe escaping, an empty list as null),
// short Chinese sentences otherwise. Database failures become answers with
// Success false; nothing is retried.
//
// The search asks the vector search first when one is configured (the
// embedding service supplies it) and falls back to the keyword search over
// wiki_index; without one only the keyword search runs.
//
// Thread-safety: a RequestHandler may serve several threads at once as far
// as reading goes; saves must come from one thread (the processor's request
// worker), which is what keeps the id check and the file write free of races.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"
#include "act/gofmt.h"
#include "config/config.h"
#include "knowledge/types.h"
#include "store/db.h"

namespace knowledge {

// One search hit; `Path` is the absolute file path of the wiki page.
struct SearchResult {
  std::string Title;
  std::string Summary;
  std::string Category;
  std::string Path;
};

struct ProductEntry {
  std::string ID;
  std::string Name;  // the page title
  std::string Slug;
  std::int64_t DocCount = 0;
};

struct DocEntry {
  std::string ID;
  std::string DocName;
  std::string DocType;
  std::string FilePath;
  std::string OriginalFilePath;
  std::string DownloadURL;
  std::string Summary;
  std::string AddedAt;  // "2025-03-07 09:05:00"
};

struct ProductPage {
  std::vector<ProductEntry> Items;
  std::int64_t Page = 1;
  std::int64_t Total = 0;
};

// A hit of the vector search, in rank order.
struct VectorHit {
  std::string Title;
  std::string Summary;
  std::string Category;
  std::string Slug;
  std::string FilePath;
};
// The embedding service's hybrid search (query, limit). Absent while no
// embedding service exists.
using VectorSearch = std::function<act::Result<std::vector<VectorHit>>(const std::string& query, std::int64_t limit)>;

// Splits at runs of white space, "，", "、", ",", ";" and "；"; trims each
// piece of (Unicode) white space and drops empty pieces.
std::vector<std::string> splitKeywords(std::string_view text);
// Escapes "\", "%" and "_" with a backslash so that a LIKE ... ESCAPE '\'
// pattern matches the text literally.
std::string escapeLike(std::string_view text);

// Where a keyword hit's page lies: `filePath` when given, else
// entities/, concepts/ or topics/ (by page type) + <category>/<slug>.md;
// a relative result is joined behind `wikiRoot`. Paths are cleaned and an
// empty category drops out.
std::string keywordHitPath(const std::string& wikiRoot, const std::string& pageType, const std::string& category,
                           const std::string& slug, const std::string& filePath);
// The same for a vector hit, which is rebuilt as <category>/<slug>.md.
std::string vectorHitPath(const std::string& wikiRoot, const std::string& category, const std::string& slug,
                          const std::string& filePath);
// `baseURL` less trailing "/", one "/", then the original file's path (or,
// without one, the raw file's) less leading "/"; no URL escaping.
std::string downloadURL(std::string_view baseURL, std::string_view filePath, std::string_view originalFilePath);
// A stored time as "YYYY-MM-DD HH:MM:SS" (UTC); "0001-01-01 00:00:00" when
// it does not parse.
std::string formatDocTime(std::string_view stored);

// The JSON forms of the answers (null for an empty list).
std::string SearchResultsJSON(const std::vector<SearchResult>& results);
std::string ProductPageJSON(const ProductPage& page);
std::string DocEntriesJSON(const std::vector<DocEntry>& docs);

// The raw chat source file the save handler writes.
std::string RawChatFile(const std::string& title, const std::string& category, const std::string& tags,
                        const std::string& content);

struct RequestOptions {
  // The vector step of the search; see VectorSearch.
  VectorSearch vectorSearch;
  // The user recorded for a chat session (the hub knows it); may be empty.
  std::function<std::string(const std::string& sessionID)> sessionUser;
  // The clock of save ids and stored times; the system clock by default.
  std::function<act::SystemTime()> now;
};

class RequestHandler {
 public:
  RequestHandler(config::Config config, std::shared_ptr<store::DB> db, RequestOptions options = {});

  // Runs the handler the request's type names; an unknown type is answered
  // with "unknown request type: <type>". Never throws.
  KnowledgeResponse Handle(const KnowledgeRequest& request);

  act::Result<std::vector<SearchResult>> executeSearch(const std::string& query, std::int64_t limit);
  act::Result<ProductPage> executeProductList(const std::string& product, std::int64_t page, std::int64_t pageSize);
  act::Result<std::vector<DocEntry>> executeProductDocList(const std::string& slug);

 private:
  KnowledgeResponse handleSearchRequest(const KnowledgeRequest& request);
  KnowledgeResponse handleSaveRequest(const KnowledgeRequest& request);
  KnowledgeResponse handleListRequest(const KnowledgeRequest& request);
  KnowledgeResponse handleDocListRequest(const KnowledgeRequest& request);

  // The vector step: hits, or nothing when it is not configured, failed or
  // found nothing (the caller then runs the keyword search).
  std::optional<std::vector<SearchResult>> vectorSearch(const std::string& query, std::int64_t limit);
  act::Result<std::vector<SearchResult>> keywordSearch(const std::string& query, std::int64_t limit);
  // "src-<seconds><nanoseconds % 1000>", with "-2", "-3"… when a row or a raw
  // file already has that id.
  std::string newSourceID();
  act::SystemTime now() const;

  const config::Config config_;
  const std::shared_ptr<store::DB> db_;
  const RequestOptions options_;
};

}  // namespace knowledge
