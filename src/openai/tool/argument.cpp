/*
 * Implements the typed readers of a tool's argument object and the check of values against
 * declared parameter schemas. Every reader goes through Lookup, so absent, null or non-object
 * input yields a zero value. Every type mismatch goes through Wrong or the matching error in
 * CheckDeclared, both coded kArgumentType. ToInt is the shared integer rule, so arg::Int and a
 * declared "integer" accept the same values.
 */
#include "openai/tool/argument.h"

#include <cmath>

#include <fmt/format.h>

#include "act/assert.h"
#include "openai/message.h"

namespace openai::tool {
namespace {

// Raises rather than returns, so readers can be called inline in an executor; Tool::Exec catches
// the code and adds the tool name.
[[noreturn]] void Wrong(std::string_view name, std::string_view want, const nlohmann::json& got) {
  act::Raise(act::Error(fmt::format("parameter {}: expected {}, got {}", name, want, JSONTypeName(got)),
                        std::string(kArgumentType)));
}

const nlohmann::json* Lookup(const nlohmann::json& args, std::string_view name) {
  // A non-object argument value makes every parameter read as absent.
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

bool ToInt(const nlohmann::json& v, std::int64_t& out) {
  // nlohmann reports unsigned numbers as integers too. Signed ones are taken here, and unsigned
  // ones are checked against INT64_MAX below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Floats count when they are integral and in range: 10.0 gives 10, 1.5 and 1e19 fail, and -2^63
  // itself converts exactly.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first double above INT64_MAX.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace arg {

bool Has(const nlohmann::json& args, std::string_view name) { return Lookup(args, name) != nullptr; }

std::string String(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = Lookup(args, name);
  if (v == nullptr) return {};
  if (!v->is_string()) Wrong(name, "string", *v);
  return v->get<std::string>();
}

std::int64_t Int(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = Lookup(args, name);
  if (v == nullptr) return 0;
  std::int64_t out = 0;
  if (!ToInt(*v, out)) Wrong(name, "integer", *v);
  return out;
}

bool Bool(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = Lookup(args, name);
  if (v == nullptr) return false;
  if (!v->is_boolean()) Wrong(name, "boolean", *v);
  return v->get<bool>();
}

std::map<std::string, std::string> Object(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = Lookup(args, name);
  if (v == nullptr) return {};
  if (!v->is_object()) Wrong(name, "object", *v);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v->items()) {
    if (value.is_null()) {
      // A null value keeps its key, with an empty string.
      out[key];
      continue;
    }
    // The key becomes part of the name, so a number under key HOME of parameter env is reported as
    // parameter env.HOME.
    if (!value.is_string()) Wrong(fmt::format("{}.{}", name, key), "string", value);
    out[key] = value.get<std::string>();
  }
  return out;
}

std::vector<std::string> Strings(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* v = Lookup(args, name);
  if (v == nullptr) return {};
  if (!v->is_array()) Wrong(name, "array", *v);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const nlohmann::json& e = (*v)[i];
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // Element errors name the index, for example tags[2].
      Wrong(fmt::format("{}[{}]", name, i), "string", e);
    }
  }
  return out;
}

}  // namespace arg

namespace detail {

std::optional<act::Error> CheckDeclared(const Schema& schema, const nlohmann::json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  auto wrong = [&](std::string_view want) {
    return act::Error(fmt::format("parameter {}: expected {}, got {}", name, want, JSONTypeName(value)),
                      std::string(kArgumentType));
  };
  // Type names not listed here pass unchecked. "number" takes any JSON number, while "integer"
  // uses ToInt, so 3.0 passes as an integer.
  const std::string& type = schema.Type;
  if (type == "string") {
    if (!value.is_string()) return wrong("string");
  } else if (type == "integer") {
    std::int64_t n = 0;
    if (!ToInt(value, n)) return wrong("integer");
  } else if (type == "number") {
    if (!value.is_number()) return wrong("number");
  } else if (type == "boolean") {
    if (!value.is_boolean()) return wrong("boolean");
  } else if (type == "object") {
    if (!value.is_object()) return wrong("object");
    if (schema.AdditionalProperties) {
      for (const auto& [key, v] : value.items()) {
        // Recursion returns the first wrong nested value, named with its path, such as env.HOME or
        // files[1].
        if (auto e = CheckDeclared(*schema.AdditionalProperties, v, fmt::format("{}.{}", name, key))) return e;
      }
    }
  } else if (type == "array") {
    if (!value.is_array()) return wrong("array");
    if (schema.Items) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto e = CheckDeclared(*schema.Items, value[i], fmt::format("{}[{}]", name, i))) return e;
      }
    }
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace openai::tool
