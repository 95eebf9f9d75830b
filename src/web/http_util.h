// Small pieces of HTTP and JSON handling shared by the web server's routes.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace web {

// Percent-decoding; with `plus` a '+' reads as a blank (form encoding).
// Malformed escapes are kept as they are.
std::string PercentDecode(std::string_view s, bool plus = false);

// The target split into its path and its decoded query parameters (the first
// value of each name wins).
struct Target {
  std::string path;  // still percent-encoded
  std::map<std::string, std::string> query;
};
Target ParseTarget(std::string_view target);

// The path's segments after `prefix`, each percent-decoded.
std::vector<std::string> PathSegments(std::string_view path, std::string_view prefix);

// Compares two secrets in time that does not depend on where they differ.
bool SecretEquals(std::string_view a, std::string_view b);

// The string at `key` of a JSON object, empty when absent or not a string.
std::string JsonStr(const nlohmann::json& object, const char* key);
// The object at `key` of a JSON object, or nullptr.
const nlohmann::json* JsonObj(const nlohmann::json& object, const char* key);

// The longest prefix of `text` that is valid UTF-8 up to a cut at its end,
// with invalid sequences inside replaced by U+FFFD.
std::string ValidUtf8Prefix(std::string text);

}  // namespace web
