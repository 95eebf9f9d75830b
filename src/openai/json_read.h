// Strict field readers shared by the wire records: an absent key or a JSON
// null leaves the field as it is; a value of another type raises act::Failure
// naming the record and the key. Meant to run inside act::Catch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace openai::detail {

// Raises "<what>: expected object, got <type>" unless `value` is an object.
void RequireObject(const nlohmann::json& value, std::string_view what);

// Returns the value under `key`, or nullptr when absent or null.
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key);

void ReadField(const nlohmann::json& object, std::string_view key, std::string& out, std::string_view what);
void ReadField(const nlohmann::json& object, std::string_view key, std::int64_t& out, std::string_view what);
void ReadField(const nlohmann::json& object, std::string_view key, double& out, std::string_view what);
void ReadField(const nlohmann::json& object, std::string_view key, bool& out, std::string_view what);

}  // namespace openai::detail
