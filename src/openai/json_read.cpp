/*
 * Implements the strict field readers. Each reader looks up a key and leaves the output untouched
 * when the key is absent or null. A value of the wrong type makes it raise through act::Raisef,
 * with a message naming the record, the key, the expected type and the type found.
 */
#include "openai/json_read.h"

#include <limits>

#include "act/assert.h"
#include "openai/message.h"

namespace openai::detail {
namespace {

[[noreturn]] void Mismatch(std::string_view what, std::string_view key, std::string_view want,
                           const nlohmann::json& got) {
  act::Raisef("{}: {}: expected {}, got {}", what, key, want, JSONTypeName(got));
}

}  // namespace

void RequireObject(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) act::Raisef("{}: expected object, got {}", what, JSONTypeName(value));
}

const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  // Null counts as absent, so {"k": null} keeps the field's prior value.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

void ReadField(const nlohmann::json& object, std::string_view key, std::string& out, std::string_view what) {
  const nlohmann::json* v = Find(object, key);
  if (v == nullptr) return;
  if (!v->is_string()) Mismatch(what, key, "string", *v);
  out = v->get<std::string>();
}

void ReadField(const nlohmann::json& object, std::string_view key, std::int64_t& out, std::string_view what) {
  const nlohmann::json* v = Find(object, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // An unsigned value above INT64_MAX is refused rather than wrapped, e.g. 9223372036854775808
    // raises "expected 64-bit integer".
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Mismatch(what, key, "64-bit integer", *v);
    }
    out = static_cast<std::int64_t>(u);
    return;
  }
  // A fractional number such as 1.5 is refused here.
  if (!v->is_number_integer()) Mismatch(what, key, "integer", *v);
  out = v->get<std::int64_t>();
}

void ReadField(const nlohmann::json& object, std::string_view key, double& out, std::string_view what) {
  const nlohmann::json* v = Find(object, key);
  if (v == nullptr) return;
  // Integers are accepted here and converted to double.
  if (!v->is_number()) Mismatch(what, key, "number", *v);
  out = v->get<double>();
}

void ReadField(const nlohmann::json& object, std::string_view key, bool& out, std::string_view what) {
  const nlohmann::json* v = Find(object, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) Mismatch(what, key, "boolean", *v);
  out = v->get<bool>();
}

}  // namespace openai::detail
