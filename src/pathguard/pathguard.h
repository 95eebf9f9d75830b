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

// Helpers shared with the tools.

// Go-style lexical cleaning: collapses "//", removes "." and resolves ".."
// textually. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The operating system's reason for errno `err`, in lower case as tools
// print it ("no such file or directory").
std::string OsReason(int err);

}  // namespace pathguard
