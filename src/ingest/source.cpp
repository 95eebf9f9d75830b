#include "ingest/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "act/fd.h"
#include "act/file.h"
#include "act/log.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;

std::mutex claims_mu;
std::set<std::string> claimed;  // guarded by claims_mu

// The ids of rows that are `id` or `id` with a suffix ("<id>-<n>"), in one
// range query over the primary key.
std::set<std::string> takenIDs(store::DB& db, const std::string& id) {
  std::set<std::string> taken;
  auto rows = db.Query("SELECT id FROM knowledge_sources WHERE id = ? OR (id >= ? AND id < ?)",
                       {id, id + "-", id + "."});
  // A failing query leaves the decision to the insert, which then fails and
  // is logged as such.
  if (rows) {
    for (const auto& record : rows->records) taken.insert(record.Str("id"));
  }
  return taken;
}

bool rawDirHoldsOthers(const fs::path& dir, const std::vector<std::string>& own_files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    bool own = false;
    for (const auto& mine : own_files) own = own || mine == name;
    if (!own) return true;
  }
  return false;
}

}  // namespace

act::Result<std::string> calculateFileHash(const std::string& path) {
  act::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!owned) return act::Fail(act::PathError("open", path, errno));
  const int fd = owned.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return act::Fail(act::PathError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return act::Fail(act::Error(fmt::format("open {}: not a regular file", path)));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return act::Fail(act::Error("sha256: cannot initialise the digest"));
  }
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return act::Fail(act::PathError("read", path, errno));
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool isFileProcessed(store::DB& db, const std::string& hash) {
  auto rows = db.Query("SELECT COUNT(*) FROM knowledge_sources WHERE content_hash = ?", {hash});
  if (!rows) {
    act::Log("Failed to check processed status: {}", rows.error());
    return false;
  }
  if (rows->records.empty() || rows->columns.empty()) return false;
  return rows->records[0].Int(rows->columns[0]) > 0;
}

act::SystemTime ModTime::point() const {
  return act::SystemTime(std::chrono::duration_cast<act::SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                              std::chrono::nanoseconds(nanos)));
}

ModTime ModTime::Of(const struct stat& info) {
  return {static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::string sourceID(std::string_view prefix, const ModTime& time) {
  return fmt::format("{}-{}{}", prefix, time.seconds, time.nanos % 1000);
}

SourceIDClaim::SourceIDClaim(store::DB& db, const std::string& id, const fs::path& raw_parent,
                             const std::vector<std::string>& own_files) {
  std::lock_guard lock(claims_mu);
  const std::set<std::string> taken = takenIDs(db, id);
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? id : fmt::format("{}-{}", id, n);
    if (claimed.contains(candidate) || taken.contains(candidate) ||
        rawDirHoldsOthers(raw_parent / candidate, own_files)) {
      continue;
    }
    claimed.insert(candidate);
    id_ = std::move(candidate);
    return;
  }
}

SourceIDClaim::~SourceIDClaim() {
  std::lock_guard lock(claims_mu);
  claimed.erase(id_);
}

EntryKind entryKind(const std::string& path, struct stat* info) {
  struct stat local {};
  struct stat* st = info ? info : &local;
  if (::lstat(path.c_str(), st) != 0) return EntryKind::kMissing;
  if (S_ISREG(st->st_mode)) return EntryKind::kRegular;
  if (S_ISDIR(st->st_mode)) return EntryKind::kDirectory;
  if (S_ISLNK(st->st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

std::string MaskCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    // The authority ends at the first "/", "?", "#" or white space.
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != ' ' &&
           text[end] != '\n' && text[end] != '\t' && text[end] != '\'' && text[end] != '"') {
      ++end;
    }
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      std::string_view userinfo = authority.substr(0, at);
      std::size_t colon = userinfo.find(':');
      std::size_t begin = scheme;
      while (begin > pos && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '+' ||
                             text[begin - 1] == '-' || text[begin - 1] == '.')) {
        --begin;
      }
      std::string name = act::ToLower(text.substr(begin, scheme - begin));
      if (colon == std::string_view::npos && name != "http" && name != "https") {
        // ssh://git@host: a user name alone is no secret there.
        out.append(userinfo);
      } else if (colon == std::string_view::npos) {
        // A token given as the user name of an HTTP URL.
        out.append("xxxxx");
      } else {
        out.append(userinfo.substr(0, colon));
        out.append(":xxxxx");
      }
      out.append(authority.substr(at));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace ingest
