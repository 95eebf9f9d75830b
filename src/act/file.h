// Small file helpers shared by the modules that read and write files with
// plain system calls: Go-style error texts ("open /a/b: no such file or
// directory") carrying the act kind codes, and whole-file reads and writes.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "act/error.h"

namespace act {

// strerror(err) with a lower-case first letter.
std::string ErrnoText(int err);

// "<op> <path>: <reason>", coded kNotExist for ENOENT and kPermission for
// EACCES/EPERM.
Error PathError(std::string_view op, std::string_view path, int err);

// The whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates or empties `path` (mode before the umask) and writes `content`.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Creates `dir` with its missing parents, each with `mode` before the umask
// (std::filesystem would use rwxrwxrwx); "mkdir <path>: <reason>" on failure,
// naming the element that failed.
Status MakeDirs(const std::string& dir, mode_t mode = 0755);
// The same for callers with texts of their own: 0, or the errno of the
// failure (ENOTDIR when a path element is not a directory); `failed`, when
// given, receives the path that failed. A directory another process makes
// meanwhile is fine.
int MakeDirsErrno(const std::string& dir, mode_t mode, std::string* failed = nullptr);

// ASCII lower case.
std::string ToLower(std::string_view text);

}  // namespace act
