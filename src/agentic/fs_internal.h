// Pieces shared by the file tool bodies.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "act/file.h"
#include "act/error.h"
#include "act/fd.h"

namespace agentic::fs {

using act::UniqueFd;

// Looks the file up (following links), refuses it when over the size limit
// and opens it for reading, with the texts of the line reader.
act::Result<UniqueFd> openForReading(std::string_view path);

// filepath.Dir: all but the last element, cleaned.
std::string parentDir(std::string_view path);

// A JSON line entry {"line": n, "text": t}.
nlohmann::json lineEntry(std::int64_t line, std::string_view text);

}  // namespace agentic::fs
