// What the knowledge page reads and the one thing it changes, straight from
// the database tables (knowledge_sources, wiki_pages) and the wiki files.
//
// Thread-safety: the functions share nothing but the DB handle, which is safe
// to use from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "act/error.h"
#include "store/db.h"

namespace web::knowledge {

// {"counts":{"pending":n,"processing":n,"completed":n,"failed":n},"sources":n,"pages":n}
act::Result<nlohmann::json> Summary(store::DB& db);

struct SourceQuery {
  std::string status;  // "" or one of pending, processing, completed, failed
  std::string type;    // "" or one of chat, webpage, git, document
  std::int64_t page = 1;
  std::int64_t per_page = 20;  // at most 100
};
// Newest first: {"sources":[{id,type,title,status,attempts,error,added_at,processed_at}],"total":n,"page":p,"per_page":k}
act::Result<nlohmann::json> Sources(store::DB& db, const SourceQuery& query);

// A failed source goes back to pending with its attempts and error cleared.
// Errors: kNotExist for an unknown id, "not failed" (kind kNotFailed) when the
// source is in another state.
inline constexpr std::string_view kNotFailed = "not_failed";
act::Status Retry(store::DB& db, const std::string& id);

struct PageQuery {
  std::string type;      // "" or a page type
  std::string category;  // "" or a category
  std::int64_t page = 1;
  std::int64_t per_page = 20;
};
// Newest update first: {"pages":[{id,title,type,category,updated_at}],"total":n,...}
act::Result<nlohmann::json> Pages(store::DB& db, const PageQuery& query);

// One page with its Markdown ({id,title,type,category,updated_at,file_path,markdown}),
// read from its file under `wiki_root` (never outside it, at most 1 MiB).
act::Result<nlohmann::json> Page(store::DB& db, const std::string& wiki_root, const std::string& id);

}  // namespace web::knowledge
