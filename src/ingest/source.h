// What the document scanner and the git scanner share: the content hash, the
// duplicate test, source ids taken from a file's modification time, the test
// that only regular files are registered, and the masking of credentials in
// repository URLs.
//
// Thread-safety: every function may be called from any thread. Source ids are
// claimed through one process-wide reservation table, so scanners working at
// the same time never hand out the same id.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "act/gofmt.h"
#include "store/db.h"

namespace ingest {

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits. Opens the
// file without following a final symbolic link and without blocking, and
// refuses anything but a regular file, so a FIFO can never hold a scanner.
act::Result<std::string> calculateFileHash(const std::string& path);

// True when a row of knowledge_sources has this content hash. A failing query
// logs "Failed to check processed status: %v" and counts as not registered.
bool isFileProcessed(store::DB& db, const std::string& hash);

// A file's modification time, as the source ids are made from it.
struct ModTime {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // within the second

  act::SystemTime point() const;
  static ModTime Of(const struct stat& info);
};

// "<prefix>-<seconds><nanos % 1000>", e.g. doc-17000000001234 (no separator,
// no leading zeros).
std::string sourceID(std::string_view prefix, const ModTime& time);

// A source id reserved for one file until the object dies. The id is the
// file's own id when that is free, otherwise the same id with a suffix
// ("-2", "-3", ...). An id is free when no knowledge_sources row carries it,
// no other claim holds it and its raw directory (<raw_parent>/<id>) is
// missing or holds nothing but the names in `own_files` (what an earlier,
// failed attempt at this very file left there).
class SourceIDClaim {
 public:
  SourceIDClaim(store::DB& db, const std::string& id, const std::filesystem::path& raw_parent,
                const std::vector<std::string>& own_files);
  ~SourceIDClaim();
  SourceIDClaim(const SourceIDClaim&) = delete;
  SourceIDClaim& operator=(const SourceIDClaim&) = delete;

  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// What a directory entry is, without following a final symbolic link.
enum class EntryKind { kMissing, kRegular, kDirectory, kSymlink, kOther };
EntryKind entryKind(const std::string& path, struct stat* info = nullptr);

// The text with the user information of every URL in it masked:
// "https://user:token@host/x" becomes "https://user:xxxxx@host/x" and
// "https://token@host/x" (a token as the user name) becomes
// "https://xxxxx@host/x"; a user name alone outside HTTP (ssh://git@host) stays.
std::string MaskCredentials(std::string_view text);

}  // namespace ingest
