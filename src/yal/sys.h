// System-call helpers of the logger: error values in the form
// "<op> <path>: <reason>", permission failures marked act::kPermission.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "act/error.h"

namespace yal {

// An error for a failed operation on `path` with the errno value `err`.
act::Error sysError(std::string_view op, const std::string& path, int err);
act::Error sysError(std::string_view op, const std::string& path, const std::error_code& ec);

// Makes `path` absolute, creates it with its parents (rwxrwxrwx, subject to
// the umask) and proves it writable by creating and removing a probe file
// ".yal_permission_*". Returns the absolute path.
act::Result<std::filesystem::path> checkPath(const std::filesystem::path& path);

}  // namespace yal
