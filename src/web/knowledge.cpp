/*
 * Serves the data behind the knowledge page: status counts, filtered and paged listings of sources
 * and wiki pages, a single page with its Markdown file, and one write, which sends a failed source
 * back to pending. Both listings share Clamp for paging and Where for filters. Each runs a COUNT
 * query and a page query with the same filter arguments, then maps the rows to JSON, turning
 * absent columns into null. Only the source filters are checked against fixed lists; page type and
 * category go straight through as bound parameters.
 */
#include "web/knowledge.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace web::knowledge {

namespace {

namespace fs = std::filesystem;

// These are the accepted filter values for sources. Summary also reports every status listed here,
// with 0 for a status that has no rows.
constexpr std::array<std::string_view, 4> kStatuses = {"pending", "processing", "completed", "failed"};
constexpr std::array<std::string_view, 4> kTypes = {"chat", "webpage", "git", "document"};
// Page files are read up to 1 MiB; anything beyond that is not returned.
constexpr std::size_t kMaxPageBytes = 1 << 20;

bool OneOf(std::string_view v, const auto& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A column the record does not have becomes JSON null rather than an empty string.
nlohmann::json OrNull(const store::Record& r, const std::string& column) {
  return r.Has(column) ? nlohmann::json(r.Str(column)) : nlohmann::json(nullptr);
}

// Out-of-range paging is pulled into range rather than refused: per_page 0 becomes 1, 500 becomes
// 100, and page -3 becomes 1.
void Clamp(std::int64_t& page, std::int64_t& per_page) {
  per_page = std::clamp<std::int64_t>(per_page, 1, 100);
  page = std::clamp<std::int64_t>(page, 1, 1'000'000);
}

// " WHERE a = ? AND b = ?" for the non-empty filters, with their values.
std::string Where(const std::vector<std::pair<const char*, std::string>>& filters, std::vector<store::Value>& args) {
  // Column names come only from the callers' literals. Values travel as bound parameters, appended
  // to args in the same order as their placeholders.
  std::string sql;
  for (const auto& [column, value] : filters) {
    if (value.empty()) continue;
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += fmt::format("{} = ?", column);
    args.emplace_back(value);
  }
  return sql;
}

}  // namespace

act::Result<nlohmann::json> Summary(store::DB& db) {
  nlohmann::json counts = nlohmann::json::object();
  for (auto s : kStatuses) counts[std::string(s)] = 0;
  auto rows = db.Query("SELECT processing_status AS status, COUNT(*) AS n FROM knowledge_sources GROUP BY processing_status");
  if (!rows) return act::Fail(rows.error());
  std::int64_t total = 0;
  for (const auto& r : rows->records) {
    // A group whose status is NULL is written under "pending". The total adds up every group, so
    // it counts all sources.
    counts[r.Has("status") ? r.Str("status") : "pending"] = r.Int("n");
    total += r.Int("n");
  }
  auto pages = db.Query("SELECT COUNT(*) AS n FROM wiki_pages");
  if (!pages) return act::Fail(pages.error());
  // COUNT(*) without GROUP BY always returns exactly one row, which at(0) relies on.
  return nlohmann::json{{"counts", counts}, {"sources", total}, {"pages", pages->records.at(0).Int("n")}};
}

act::Result<nlohmann::json> Sources(store::DB& db, const SourceQuery& q) {
  // An unknown filter value is an error here rather than a filter that matches nothing.
  if (!q.status.empty() && !OneOf(q.status, kStatuses)) return act::Fail(act::Errorf("unknown status {}", act::Quote(q.status)));
  if (!q.type.empty() && !OneOf(q.type, kTypes)) return act::Fail(act::Errorf("unknown type {}", act::Quote(q.type)));
  std::int64_t page = q.page, per_page = q.per_page;
  Clamp(page, per_page);
  std::vector<store::Value> args;
  // For example, status "failed" with no type gives " WHERE processing_status = ?" and args
  // ["failed"].
  const std::string where = Where({{"processing_status", q.status}, {"type", q.type}}, args);
  auto total = db.Query("SELECT COUNT(*) AS n FROM knowledge_sources" + where, args);
  if (!total) return act::Fail(total.error());
  // LIMIT and OFFSET are appended after the count has run, so they follow the filter values in
  // args just as their placeholders follow the WHERE clause. Page 3 with 20 per page gives OFFSET
  // 40.
  args.emplace_back(per_page);
  args.emplace_back((page - 1) * per_page);
  auto rows = db.Query(
      "SELECT id, type, title, processing_status, retry_count, processing_error, added_at, processed_at "
      "FROM knowledge_sources" + where + " ORDER BY added_at DESC, rowid DESC LIMIT ? OFFSET ?",
      args);
  if (!rows) return act::Fail(rows.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rows->records) {
    list.push_back({{"id", r.Str("id")},
                    {"type", r.Str("type")},
                    {"title", OrNull(r, "title")},
                    {"status", r.Str("processing_status")},
                    {"attempts", r.Int("retry_count")},
                    {"error", OrNull(r, "processing_error")},
                    {"added_at", OrNull(r, "added_at")},
                    {"processed_at", OrNull(r, "processed_at")}});
  }
  return nlohmann::json{{"sources", list}, {"total", total->records.at(0).Int("n")}, {"page", page}, {"per_page", per_page}};
}

act::Status Retry(store::DB& db, const std::string& id) {
  // The state check sits inside the UPDATE itself, so only a row that is 'failed' at that moment
  // changes.
  auto done = db.Exec(
      "UPDATE knowledge_sources SET processing_status = 'pending', retry_count = 0, processing_error = NULL, "
      "processed_at = NULL WHERE id = ? AND processing_status = 'failed'",
      {id});
  if (!done) return act::Fail(done.error());
  // Exactly one changed row means the id matched a failed source.
  if (done->rows_affected == 1) return {};
  // Otherwise a second lookup tells an unknown id apart from a source in another state.
  auto row = db.Query("SELECT processing_status FROM knowledge_sources WHERE id = ?", {id});
  if (!row) return act::Fail(row.error());
  if (row->records.empty()) return act::Fail(act::Error(fmt::format("no source {}", act::Quote(id)), std::string(act::kNotExist)));
  return act::Fail(act::Error(fmt::format("source {} is {}, not failed", act::Quote(id), row->records[0].Str("processing_status")),
                              std::string(kNotFailed)));
}

act::Result<nlohmann::json> Pages(store::DB& db, const PageQuery& q) {
  std::int64_t page = q.page, per_page = q.per_page;
  Clamp(page, per_page);
  std::vector<store::Value> args;
  // Page filters are not checked against a list; an unknown value simply matches nothing.
  const std::string where = Where({{"page_type", q.type}, {"category", q.category}}, args);
  auto total = db.Query("SELECT COUNT(*) AS n FROM wiki_pages" + where, args);
  if (!total) return act::Fail(total.error());
  args.emplace_back(per_page);
  args.emplace_back((page - 1) * per_page);
  auto rows = db.Query("SELECT id, title, page_type, category, updated_at FROM wiki_pages" + where +
                           " ORDER BY updated_at DESC, title LIMIT ? OFFSET ?",
                       args);
  if (!rows) return act::Fail(rows.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rows->records) {
    list.push_back({{"id", r.Str("id")},
                    {"title", r.Str("title")},
                    {"type", r.Str("page_type")},
                    {"category", OrNull(r, "category")},
                    {"updated_at", OrNull(r, "updated_at")}});
  }
  return nlohmann::json{{"pages", list}, {"total", total->records.at(0).Int("n")}, {"page", page}, {"per_page", per_page}};
}

act::Result<nlohmann::json> Page(store::DB& db, const std::string& wiki_root, const std::string& id) {
  auto rows = db.Query("SELECT id, title, page_type, category, updated_at, file_path FROM wiki_pages WHERE id = ?", {id});
  if (!rows) return act::Fail(rows.error());
  // A missing row is reported as kNotExist so the caller can tell it apart from a database
  // failure.
  if (rows->records.empty()) return act::Fail(act::Error(fmt::format("no page {}", act::Quote(id)), std::string(act::kNotExist)));
  const store::Record& r = rows->records[0];
  nlohmann::json out = {{"id", r.Str("id")},
                        {"title", r.Str("title")},
                        {"type", r.Str("page_type")},
                        {"category", OrNull(r, "category")},
                        {"updated_at", OrNull(r, "updated_at")},
                        {"file_path", r.Str("file_path")},
                        {"markdown", nullptr}};
  // The row names the file relative to the wiki root (or absolute inside it);
  // nothing outside the root is read, links included.
  std::error_code ec;
  // Both paths are made absolute, with links resolved, before they are compared. A file_path of
  // "../x", or a link leading out of the root, therefore gives a relative path starting with "..".
  const fs::path root = fs::weakly_canonical(wiki_root, ec);
  const fs::path file = fs::weakly_canonical(root / r.Str("file_path"), ec);
  const auto rel = file.lexically_relative(root);
  // In every one of these cases the page's metadata is still returned, with markdown left null and
  // an error text added.
  if (ec || rel.empty() || rel.native().starts_with("..") || !fs::is_regular_file(file, ec)) {
    out["error"] = "页面文件不可读";
    return out;
  }
  std::ifstream in(file, std::ios::binary);
  // Reads into a buffer of the maximum size and then shrinks it to what was read, so a larger file
  // is cut at 1 MiB.
  std::string text(kMaxPageBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  out["markdown"] = std::move(text);
  return out;
}

}  // namespace web::knowledge
