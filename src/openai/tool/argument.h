// Readers of a tool call's normalised argument object, by parameter name.
//
// An absent parameter, or one whose value is null, reads as the zero value of
// the wanted type ("", 0, false, empty list or map). A value of another type
// raises act::Failure with the code kArgumentType and the text
// "parameter <name>: expected <type>, got <json type>"; Tool::Exec returns it
// as "tool <tool>: parameter ...". Parameters declared on the tool are checked
// against their declared types before the executor runs, so these readers
// raise only for undeclared names or a mismatched reader.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "act/error.h"
#include "openai/request.h"

namespace openai::tool {

inline constexpr std::string_view kArgumentType = "tool_argument_type";

namespace arg {

// True when the parameter is present and not null.
bool Has(const nlohmann::json& args, std::string_view name);
std::string String(const nlohmann::json& args, std::string_view name);
// A number without a fraction (10 and 10.0, not 1.5).
std::int64_t Int(const nlohmann::json& args, std::string_view name);
bool Bool(const nlohmann::json& args, std::string_view name);
// An object whose values are texts.
std::map<std::string, std::string> Object(const nlohmann::json& args, std::string_view name);
// A list of texts (a null element reads as "").
std::vector<std::string> Strings(const nlohmann::json& args, std::string_view name);

}  // namespace arg

namespace detail {
// Nothing when `value` (not null) has the type `schema` declares, recursing
// into list elements and object values; else the kArgumentType error for the
// parameter `name`.
std::optional<act::Error> CheckDeclared(const Schema& schema, const nlohmann::json& value, std::string_view name);
}  // namespace detail

}  // namespace openai::tool
