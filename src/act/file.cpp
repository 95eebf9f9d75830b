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
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string code;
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
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Make the parents first, then this one.
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    auto slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto made = MakeDirs(parent.substr(0, slash), mode); !made) return made;
      if (::mkdir(dir.c_str(), mode) == 0) return {};
      err = errno;
    }
  }
  struct stat info {};
  if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return Fail(PathError("mkdir", dir, err == EEXIST ? ENOTDIR : err));
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace act
