/*
 * Builds error values for failed system calls and checks that a directory can hold new files. Both
 * sysError forms yield "<op> <path>: <reason>": the errno form uses strerror's text and tags
 * EACCES and EPERM with act::kPermission, while the error_code form passes generic and system
 * codes to it and otherwise uses the code's own message. checkPath resolves and normalises the
 * path, creates it, and then proves it writable with a probe file made by mkstemp and unlinked
 * again.
 */
#include "yal/sys.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace yal {

act::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lower-case the first letter, as the system's other error texts read.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  act::Error error(fmt::format("{} {}: {}", op, path, reason));
  if (err == EACCES || err == EPERM) return std::move(error).WithCode(std::string(act::kPermission));
  return error;
}

act::Error sysError(std::string_view op, const std::string& path, const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return sysError(op, path, ec.value());
  }
  return act::Error(fmt::format("{} {}: {}", op, path, ec.message()));
}

act::Result<std::filesystem::path> checkPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(path, ec);
  if (ec) return act::Fail(sysError("abs", path.string(), ec));
  dir = dir.lexically_normal();
  // lexically_normal keeps a trailing slash as an empty filename, so "/var/log/app/" becomes
  // "/var/log/app"; the root "/" is left as it is.
  if (dir.has_filename() == false && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return act::Fail(sysError("mkdir", dir.string(), ec));
  std::string probe = (dir / ".yal_permission_XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  // The message names the probe's fixed prefix, not the name mkstemp tried.
  if (fd < 0) return act::Fail(sysError("open", (dir / ".yal_permission_").string(), errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return act::Fail(sysError("remove", probe, errno));
  return dir;
}

}  // namespace yal
