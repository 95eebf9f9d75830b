/*
 * Turns errno values into path error texts carrying kind codes, and builds whole-file reads and
 * writes and recursive directory creation on open, read, write, close, stat and mkdir. Each
 * function returns its error as a value instead of raising it.
 */
#include "act/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "act/fd.h"

namespace act {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string code;
  // Only ENOENT and EACCES/EPERM get a code; any other errno leaves the code empty, so Is matches
  // no kind for it.
  if (err == ENOENT) code = kNotExist;
  if (err == EACCES || err == EPERM) code = kPermission;
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), std::move(code));
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried, other errors fail, and a zero-byte read marks the
    // end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(PathError("read", path, errno));
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  if (int err = WriteAll(fd.get(), content); err != 0) return Fail(PathError("write", path, err));
  // The close is checked here instead of being left to the destructor, because close(2) can report
  // an error that WriteAll did not see.
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

int MakeDirsErrno(const std::string& dir, mode_t mode, std::string* failed) {
  struct stat st {};
  // A path that already exists ends the recursion: a directory is success, and anything else is
  // ENOTDIR with this path as the failing one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (failed != nullptr) *failed = dir;
    return ENOTDIR;
  }
  // Trailing slashes are trimmed before the parent is found, so "/a/b/" recurses on "/a"; slash >
  // 0 keeps "/a" from recursing on the root, and a single relative element such as "a" has no
  // parent to make.
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (int err = MakeDirsErrno(std::string(trimmed.substr(0, slash)), mode, failed); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made the directory after the stat above; finding a directory now
    // counts as success, and otherwise the errno of mkdir is kept.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    if (failed != nullptr) *failed = dir;
    return err;
  }
  return 0;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string failed;
  // failed names the element that broke, which may be a parent of dir.
  if (int err = MakeDirsErrno(dir, mode, &failed); err != 0) return Fail(PathError("mkdir", failed, err));
  return {};
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace act
