/*
 * Fills in two kinds of missing data in the knowledge database. The first pass links each product
 * page to knowledge sources. If the page title has an ASCII alphanumeric run, sources whose titles
 * contain the longest such run match; otherwise, sources match when their titles are similar
 * enough by character bigrams. Links that already exist are skipped. The second pass fills the
 * original file path of document sources with the first non-Markdown file in their raw file's
 * directory. Failures on single rows are logged and skipped; failures to open, reach or query the
 * database end the run.
 */
#include "docserver/backfill.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "act/log.h"
#include "act/progress.h"
#include "act/utf8.h"
#include "store/db.h"

namespace docserver {
namespace {

namespace fs = std::filesystem;

// This is the bigram similarity a source title must reach to be linked. It is used only for
// product titles with no ASCII alphanumeric run.
constexpr double kSimilarityThreshold = 0.3;

struct Titled {
  std::string id;
  std::string title;
};

// Decodes UTF-8 into code points so similarity counts characters, not bytes. width is set to 1
// before each decode.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 1;
    out.push_back(act::DecodeRune(s, i, width));
    i += width;
  }
  return out;
}

// Counts each pair of adjacent code points, so n code points give n - 1 pairs. Repeated pairs keep
// their count, which lets titleSimilarity match them by multiplicity.
std::map<std::pair<char32_t, char32_t>, int> Bigrams(const std::vector<char32_t>& cps) {
  std::map<std::pair<char32_t, char32_t>, int> out;
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) ++out[{cps[i], cps[i + 1]}];
  return out;
}

// The directory part of a slash path, as filepath.Dir gives it.
std::string DirOf(const std::string& path) {
  // For example, "docs/a/b.pdf" gives "docs/a", "b.pdf" gives "." and "/b.pdf" gives "/".
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fs::path(path.substr(0, slash)).lexically_normal().generic_string();
}

bool IsMarkdown(std::string_view name) {
  // Only a final ".md" counts, in any letter case, e.g. "Notes.MD"; ".markdown" and names without
  // a dot do not.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

// The first entry (in name order) that is not a directory and not Markdown.
act::Result<std::optional<std::string>> FindOriginal(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return act::Fail(act::Error(fmt::format("open {}: {}", dir.string(), ec.message())));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return act::Fail(act::Error(fmt::format("readdirent {}: {}", dir.string(), ec.message())));
    std::error_code type_ec;
    // Links are judged by themselves, not by their targets, so a link to a directory stays a
    // candidate; entries whose type cannot be read are kept too. Names are sorted bytewise so the
    // choice does not depend on directory order. An empty optional means the directory holds only
    // Markdown files and subdirectories.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return act::Fail(act::Error(fmt::format("readdirent {}: {}", dir.string(), ec.message())));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!IsMarkdown(name)) return std::optional<std::string>(name);
  }
  return std::optional<std::string>();
}

// Pass one: links between product pages and the sources whose titles match.
void LinkProducts(store::DB& db, const std::vector<Titled>& products, const std::vector<Titled>& sources,
                  bool progress) {
  // When a product has a model number, any source title containing it is linked; otherwise each
  // source is scored and linked at 0.3 or above. Checking for an existing link before each insert
  // keeps reruns from adding a link twice. A failed check or insert is logged, and the next source
  // is tried.
  int added = 0;
  std::optional<act::ProgressBar> bar;
  if (progress) bar.emplace("补关联", products.size());
  for (const Titled& product : products) {
    std::vector<const Titled*> matches;
    const std::string model = modelNumber(product.title);
    if (!model.empty()) {
      act::Log("产品 [{}] 最长型号: {}", product.title, model);
      for (const Titled& source : sources) {
        if (source.title.find(model) != std::string::npos) matches.push_back(&source);
      }
    } else {
      for (const Titled& source : sources) {
        const double similarity = titleSimilarity(source.title, product.title);
        act::Log("  相似度 [{}] ↔ [{}]: {:.2f}", source.title, product.title, similarity);
        if (similarity >= kSimilarityThreshold) matches.push_back(&source);
      }
    }
    for (const Titled* source : matches) {
      auto count = db.Query("SELECT COUNT(*) FROM knowledge_doc_links WHERE source_id = ? AND page_id = ?",
                            {source->id, product.id});
      if (!count) {
        act::Log("检查关联失败: {}", count.error());
        continue;
      }
      // An empty result or a zero count means the link is new.
      const bool exists = !count->records.empty() && count->records[0].Int(count->columns.at(0)) > 0;
      if (exists) {
        act::Log("  关联已存在: [{}] → [{}]", source->title, product.title);
        continue;
      }
      auto inserted =
          db.Exec("INSERT INTO knowledge_doc_links (source_id, page_id) VALUES (?, ?)", {source->id, product.id});
      if (!inserted) {
        act::Log("  插入关联失败: {}", inserted.error());
      } else {
        act::Log("  新增关联: [{}] → [{}]", source->title, product.title);
        ++added;
      }
    }
    // The bar advances once per product, whether or not the product matched anything.
    if (bar) bar->Step();
  }
  if (bar) bar->Finish();
  act::Log("补关联完成，共新增 {} 条关联记录", added);
}

// Pass two: the original file path of document sources that lack one.
act::Status FillOriginalPaths(store::DB& db, const std::string& wiki_root, bool progress) {
  // Only document sources whose original path is NULL or empty are read, so a rerun touches only
  // rows that still lack one.
  act::Log("开始补填原始文件路径...");
  auto rows = db.Query(
      "SELECT id AS id, raw_file_path AS raw_file_path FROM knowledge_sources "
      "WHERE type = 'document' AND (original_file_path IS NULL OR original_file_path = '')");
  if (!rows) return act::Fail(act::Errorf("查询未设置原始文件路径的文档失败: {}", rows.error()));
  if (rows->records.empty()) {
    act::Log("所有文档均已设置原始文件路径");
    return {};
  }
  int updated = 0;
  std::optional<act::ProgressBar> bar;
  if (progress) bar.emplace("补填原始文件路径", rows->records.size());
  for (const store::Record& row : rows->records) {
    // Stepping first means rows skipped below are counted as well.
    if (bar) bar->Step();
    const std::string id = row.Str("id");
    // The raw file path is relative to the wiki root, and its directory is searched for the
    // original file.
    const std::string rel_dir = DirOf(row.Str("raw_file_path"));
    auto original = FindOriginal(fs::path(wiki_root) / rel_dir);
    if (!original) {
      act::Log("  读取目录失败 [{}]: {}", rel_dir, original.error());
      continue;
    }
    // When no candidate file exists, the row is left unchanged without a log line.
    if (!*original) continue;
    // The stored path keeps the relative directory: "docs/a" and "spec.pdf" give
    // "docs/a/spec.pdf", and a raw path with no directory gives "./spec.pdf".
    const std::string path = rel_dir + "/" + **original;
    if (auto st = db.Exec("UPDATE knowledge_sources SET original_file_path = ? WHERE id = ?", {path, id}); !st) {
      act::Log("  更新原始文件路径失败 [{}]: {}", id, st.error());
    } else {
      act::Log("  补填: [{}] → {}", id, path);
      ++updated;
    }
  }
  if (bar) bar->Finish();
  act::Log("补填原始文件路径完成，共更新 {} 条记录", updated);
  return {};
}

std::vector<Titled> ReadTitled(const store::Rows& rows) {
  std::vector<Titled> out;
  out.reserve(rows.records.size());
  for (const store::Record& r : rows.records) out.push_back({r.Str("id"), r.Str("title")});
  return out;
}

}  // namespace

// Returns the longest run of ASCII letters and digits, so non-ASCII bytes and punctuation split
// runs. The strict comparison keeps the first of several runs of equal length. For example,
// "X200-Pro kit" has runs X200 (4), Pro (3) and kit (3), giving "X200". A title with no such run
// gives an empty string, which LinkProducts treats as having no model.
std::string modelNumber(std::string_view title) {
  std::string_view best;
  std::size_t i = 0;
  auto is_token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  while (i < title.size()) {
    if (!is_token(title[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < title.size() && is_token(title[i])) ++i;
    if (i - start > best.size()) best = title.substr(start, i - start);
  }
  return std::string(best);
}

// Computes a Dice coefficient over code point bigrams: twice the shared bigrams, each counted at
// its smaller multiplicity, divided by the total number of bigrams, giving a value from 0 to 1.
// For example, "abcd" and "abce" share ab and bc, so the score is 2 × 2 / (3 + 3) ≈ 0.67. A title
// shorter than two characters scores 0.
double titleSimilarity(std::string_view a, std::string_view b) {
  const std::vector<char32_t> ca = CodePoints(a);
  const std::vector<char32_t> cb = CodePoints(b);
  if (ca.size() < 2 || cb.size() < 2) return 0;
  const auto ba = Bigrams(ca);
  const auto bb = Bigrams(cb);
  int common = 0;
  for (const auto& [gram, count] : ba) {
    auto it = bb.find(gram);
    if (it != bb.end()) common += std::min(count, it->second);
  }
  return 2.0 * common / static_cast<double>((ca.size() - 1) + (cb.size() - 1));
}

// Opens its own database handle from the configured path and checks it with Ping before any query.
// With no product pages the run ends at once, so the path pass is skipped as well. Both passes
// share one handle; the link pass returns nothing, so only the path pass's status is returned.
act::Status BackfillDocLinks(const config::Config& config, bool progress) {
  auto opened = store::DB::Open(config.Database.Path);
  if (!opened) return act::Fail(act::Errorf("打开数据库失败: {}", opened.error()));
  std::shared_ptr<store::DB> db = *opened;
  if (auto st = db->Ping(); !st) return act::Fail(act::Errorf("数据库连接失败: {}", st.error()));
  act::Log("Database opened: {}", config.Database.Path);

  auto pages = db->Query(
      "SELECT id, title FROM wiki_pages WHERE page_type = 'entity' AND category = 'product' ORDER BY title");
  if (!pages) return act::Fail(act::Errorf("查询产品页面失败: {}", pages.error()));
  if (pages->records.empty()) {
    act::Log("未找到产品页面，无需补关联");
    return {};
  }
  const std::vector<Titled> products = ReadTitled(*pages);
  act::Log("找到 {} 个产品页面", products.size());

  auto source_rows = db->Query("SELECT id, title FROM knowledge_sources");
  if (!source_rows) return act::Fail(act::Errorf("查询知识源失败: {}", source_rows.error()));
  const std::vector<Titled> sources = ReadTitled(*source_rows);
  act::Log("找到 {} 个知识源", sources.size());

  LinkProducts(*db, products, sources, progress);
  return FillOriginalPaths(*db, config.WikiRoot, progress);
}

}  // namespace docserver
