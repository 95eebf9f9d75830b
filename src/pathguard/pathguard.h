// The path guard: the process-wide set of allowed root directories that every
// path argument of the file and SQL tools must lie in.
//
// A path is allowed when it, or one of its ancestor directories below "/",
// is an allowed root, compared by whole path elements (the root /srv/kb/
// admits /srv/kb and /srv/kb/x, not /srv/kb2/x). The comparison is made
// twice: once on the lexical absolute form of the path, and once on its real
// location, with the symbolic links in its existing part resolved (a path
// that does not exist yet is judged by its deepest existing ancestor). So a
// link inside a root that points outside every root does not open a way out.
//
// Thread-safety: every function may be called from any thread; Check and
// List hold the read side of the guard's lock, Init the write side.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace pathguard {

// Checks one path; an error when it is not acceptable.
using PathValidator = std::function<act::Status(std::string_view path)>;

// Replaces the set of allowed roots. A root that cannot be made absolute ends
// the call with "pathguard init: <cause>"; the roots added before it stay.
act::Status Init(const std::vector<std::string>& roots);

// Succeeds when `path` (relative paths against the working directory) lies in
// an allowed root; a path holding a NUL byte never does. Errors: "path \"p\"
// no allowed (guard empty)", "path \"p\" not allowed", "pathguard check:
// <cause>"; they show the path as given.
act::Status Check(std::string_view path);

// The roots as stored: absolute, lexically clean, ending with "/".
std::vector<std::string> List();

// Validators. They look the path up following links and do not consult the
// guard. Errors: "path \"p\": stat p: <reason>", "path \"p\" is not a regular
// file", "path \"p\" is not a directory".
act::Status IsFile(std::string_view path);
act::Status IsDir(std::string_view path);

// The read-only set: paths the file tools may read but never write, edit,
// create or replace (the sources under the wiki root's raw/, the database
// file and its -wal, -shm and -journal companions). A member protects itself
// and, when it is a directory, everything below it. It starts empty, is kept
// apart from the roots (Init leaves it alone) and only grows:
//   pathguard::AddReadOnly({cfg.Database.Path, cfg.Database.Path + "-wal",
//                           cfg.Database.Path + "-shm", cfg.Database.Path + "-journal"});
// The sandbox configuration of the service adds <wiki root>/raw itself.
// Errors: "pathguard init: <cause>" when a path cannot be made absolute.
act::Status AddReadOnly(const std::vector<std::string>& paths);
// Empties the read-only set (for tests).
void ClearReadOnly();

// Check, then refuses a path that is, or lies under, a member of the
// read-only set, judged on its text and on its real location, with the
// guard's "path \"p\" not allowed".
act::Status CheckWritable(std::string_view path);

// Opens `path` the way Check judged it, so that a link swapped in after the
// check cannot lead out: relative to a descriptor of the allowed root that
// holds the path lexically, with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS (a link that leaves the root, an absolute link, or a
// ".." above the root fails). `flags` and `mode` are open(2)'s; with
// `writing`, the opened file's real location must also lie outside the
// read-only set, else it is closed again. The caller owns the descriptor.
// Errors: the guard's texts (ErrnoOf gives 0), or the operating system's
// reason in lower case with the errno kept for ErrnoOf. On kernels without
// openat2 the path is opened by name after Check.
act::Result<int> OpenBeneath(std::string_view path, int flags, mode_t mode = 0, bool writing = false);
// Refuses, with "path \"<shown>\" not allowed", the entry `name` of the open
// directory `dirfd` when it is read-only (a file about to be replaced by a
// rename into that directory).
act::Status CheckWritableAt(int dirfd, std::string_view name, std::string_view shown);
// The errno an OpenBeneath failure carries; 0 for the guard's refusals.
int ErrnoOf(const act::Error& error);

// Helpers shared with the tools.

// Go-style lexical cleaning: collapses "//", removes "." and resolves ".."
// textually. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The operating system's reason for errno `err`, in lower case as tools
// print it ("no such file or directory").
std::string OsReason(int err);

}  // namespace pathguard
