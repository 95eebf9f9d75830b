/*
 * Builds tools from a name, a description, typed parameter fields and per-parameter mappers, runs
 * them on a model's argument text, and keeps them in a Box by name. Field builders produce each
 * parameter's JSON schema, and Tool::Params gathers those into the "parameters" object and the
 * mapper lists. Tool::Exec parses the arguments, checks required parameters, runs the mappers and
 * checks declared types, and only then calls the executor. Box::Exec routes a call to its tool by
 * name.
 */
#include "openai/tool/tool.h"

#include <cstdio>

#include <fmt/format.h>

#include "act/assert.h"
#include "openai/message.h"

namespace openai::tool {
namespace {

// Accepts letters, digits and underscore, plus hyphen for tool names only.
bool NameChar(char c, bool allow_hyphen) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (allow_hyphen && c == '-');
}

bool ValidToolName(std::string_view name) {
  // Tool names are limited to 1 to 64 characters. Parameter names have no length limit but may not
  // contain hyphens.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!NameChar(c, true)) return false;
  }
  return true;
}

bool ValidParamName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!NameChar(c, false)) return false;
  }
  return true;
}

Field MakeField(std::string name, std::string type, std::vector<MapperPtr> mappers) {
  // An invalid parameter name only prints a warning to stderr and the field is still built, unlike
  // an invalid tool name, on which New raises.
  if (!ValidParamName(name)) {
    fmt::print(stderr, "argument name '{}' does not conform to OpenAI spec\n", name);
    std::fflush(stderr);
  }
  Schema schema;
  schema.Type = std::move(type);
  return Field(std::move(name), std::move(schema), std::move(mappers));
}

class StringMapper final : public Mapper {
 public:
  explicit StringMapper(std::function<act::Result<std::string>(std::string)> fn) : fn_(std::move(fn)) {}
  act::Result<nlohmann::json> Apply(std::stop_token, const nlohmann::json& value) const override {
    if (value.is_array()) return act::Fail(act::Error("mapper: expected slice type, got string"));
    if (!value.is_string()) {
      return act::Fail(act::Errorf("mapper: expected string, got {}", JSONTypeName(value)));
    }
    act::Result<std::string> out = fn_(value.get<std::string>());
    if (!out) return act::Fail(out.error());
    return nlohmann::json(std::move(*out));
  }

 private:
  std::function<act::Result<std::string>(std::string)> fn_;
};

class StringsMapper final : public Mapper {
 public:
  using Fn = std::function<act::Result<std::vector<std::string>>(std::vector<std::string>)>;
  explicit StringsMapper(Fn fn) : fn_(std::move(fn)) {}
  act::Result<nlohmann::json> Apply(std::stop_token, const nlohmann::json& value) const override {
    // Every element must be a string; the first one that is not fails with its index, for example
    // element 1 for ["a", 2].
    if (!value.is_array()) {
      return act::Fail(act::Errorf("mapper: expected array of strings, got {}", JSONTypeName(value)));
    }
    std::vector<std::string> in;
    in.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        return act::Fail(act::Errorf("element {}: expected string, got {}", i, JSONTypeName(value[i])));
      }
      in.push_back(value[i].get<std::string>());
    }
    // The function's result replaces the whole array.
    act::Result<std::vector<std::string>> out = fn_(std::move(in));
    if (!out) return act::Fail(out.error());
    return nlohmann::json(std::move(*out));
  }

 private:
  Fn fn_;
};

}  // namespace

// The mapper receives the string itself, and a non-string value fails without calling fn.
MapperPtr Map(std::function<act::Result<std::string>(std::string)> fn) {
  return std::make_shared<StringMapper>(std::move(fn));
}

MapperPtr Map(std::function<act::Result<std::vector<std::string>>(std::vector<std::string>)> fn) {
  return std::make_shared<StringsMapper>(std::move(fn));
}

MapperPtr Allow(std::vector<std::string> values) {
  return Map([values = std::move(values)](std::string v) -> act::Result<std::string> {
    for (const std::string& allowed : values) {
      if (v == allowed) return act::Fail(ErrValidationComplete);
    }
    return v;
  });
}

Field::Field(std::string name, Schema schema, std::vector<MapperPtr> mappers)
    : name_(std::move(name)), schema_(std::move(schema)), mappers_(std::move(mappers)) {}

Field String(std::string name, std::vector<MapperPtr> mappers) {
  return MakeField(std::move(name), "string", std::move(mappers));
}

Field Int(std::string name, std::vector<MapperPtr> mappers) {
  return MakeField(std::move(name), "integer", std::move(mappers));
}

Field Bool(std::string name, std::vector<MapperPtr> mappers) {
  return MakeField(std::move(name), "boolean", std::move(mappers));
}

Field Object(std::string name, std::vector<MapperPtr> mappers) {
  // Object values are declared as strings through additionalProperties, which CheckDeclared uses
  // to check each value.
  Field f = MakeField(std::move(name), "object", std::move(mappers));
  Schema values;
  values.Type = "string";
  Schema schema = f.schema();
  schema.AdditionalProperties = std::make_shared<Schema>(std::move(values));
  return Field(f.name(), std::move(schema), f.mappers());
}

Field Array(std::string name, FieldBuilder element, std::vector<MapperPtr> mappers) {
  act::Assert(element != nullptr, "array needs an element builder");
  // The element builder is called only for its schema, with a placeholder name that passes the
  // name check and with no mappers, so element mappers are never kept.
  Field item = element("_", {});
  // Nested arrays are refused at build time with a raise.
  if (item.schema().Type == "array") act::Raise(act::Error("array cannot contain array"));
  Field f = MakeField(std::move(name), "array", std::move(mappers));
  Schema schema = f.schema();
  schema.Items = std::make_shared<Schema>(item.schema());
  return Field(f.name(), std::move(schema), f.mappers());
}

Tool New(std::string name, std::string description) {
  // Raising here means no Tool is ever built with an invalid name.
  if (!ValidToolName(name)) act::Raisef("tool name '{}' does not conform to OpenAI spec", name);
  Tool t;
  t.decl_.Type = "function";
  t.decl_.Function.Name = std::move(name);
  t.decl_.Function.Description = std::move(description);
  // Parameters start as an empty object schema, so a tool without Params declares no parameters.
  t.decl_.Function.Parameters.Type = "object";
  return t;
}

// Replaces any earlier parameters and mapper lists. A field without mappers gets no entry, and
// required fields are listed in the order given.
Tool& Tool::Params(std::vector<Field> fields) & {
  Schema params;
  params.Type = "object";
  mappers_.clear();
  for (Field& f : fields) {
    params.Properties[f.name()] = f.schema();
    if (f.required()) params.Required.push_back(f.name());
    if (!f.mappers().empty()) mappers_[f.name()] = f.mappers();
  }
  decl_.Function.Parameters = std::move(params);
  return *this;
}

act::Result<std::string> Tool::Exec(std::stop_token stop, std::string_view arguments) const {
  const std::string& name = Name();
  auto fail = [&](const act::Error& cause) -> act::Result<std::string> {
    return act::Fail(act::Errorf("tool {}: {}", name, cause));
  };
  if (!exec_) return act::Fail(act::Errorf("tool {}: no executor", name));

  nlohmann::json args = nlohmann::json::object();
  if (wants_args_) {
    act::Result<nlohmann::json> parsed = ParseJSON(arguments);
    if (!parsed) return fail(parsed.error());
    // A JSON null leaves args as the empty object, so a tool with no required parameters can be
    // called with null.
    if (!parsed->is_null()) args = std::move(*parsed);
    if (!args.is_object()) return fail(act::Errorf("arguments: expected object, got {}", JSONTypeName(args)));

    const Schema& params = decl_.Function.Parameters;
    // A required parameter that is present but null counts as missing.
    for (const std::string& required : params.Required) {
      auto it = args.find(required);
      if (it == args.end() || it->is_null()) return fail(act::Errorf("missing required param: {}", required));
    }
    for (const auto& [param, mappers] : mappers_) {
      auto it = args.find(param);
      // Mappers run in order on the value as sent, each on the previous one's output, before the
      // array wrap and type check below.
      if (it == args.end()) continue;
      nlohmann::json value = *it;
      for (const MapperPtr& mapper : mappers) {
        act::Result<nlohmann::json> mapped = mapper->Apply(stop, value);
        if (!mapped) {
          // kValidationComplete ends the chain without error, and the value produced by the
          // mappers before it is stored.
          if (mapped.error().Is(kValidationComplete)) break;
          return fail(mapped.error());
        }
        value = std::move(*mapped);
      }
      *it = std::move(value);
    }
    for (const auto& [param, schema] : params.Properties) {
      auto it = args.find(param);
      if (it == args.end() || it->is_null()) continue;
      // A single value for an array parameter is wrapped, so "a.txt" becomes ["a.txt"] and is then
      // checked as an array.
      if (schema.Type == "array" && !it->is_array()) *it = nlohmann::json::array({*it});
      if (auto wrong = detail::CheckDeclared(schema, *it, param)) return fail(*wrong);
    }
  }

  // Executors raise argument-type failures through the arg readers, and those get the tool-name
  // prefix like the checks above. Other failures go to act::Report and come back unchanged.
  try {
    return exec_(stop, args);
  } catch (const act::Failure& f) {
    if (f.error().Is(kArgumentType)) return fail(f.error());
    act::Report(f.error());
    return act::Fail(f.error());
  } catch (...) {
    return act::Fail(act::CurrentFailure());
  }
}

Box::Box(std::vector<Tool> tools) {
  for (Tool& t : tools) Add(std::move(t));
}

void Box::Add(Tool tool) {
  std::string name = tool.Name();
  // A later tool with the same name replaces the earlier one.
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

const Tool* Box::Find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

act::Result<std::string> Box::Exec(std::stop_token stop, std::string_view name, std::string_view arguments) const {
  const Tool* t = Find(name);
  if (t == nullptr) return act::Fail(act::Errorf("unknown tool: {}", name));
  return t->Exec(std::move(stop), arguments);
}

std::vector<ToolDeclaration> Box::Declarations() const {
  std::vector<ToolDeclaration> out;
  out.reserve(tools_.size());
  for (const auto& [name, t] : tools_) out.push_back(t.Declaration());
  return out;
}

// nlohmann's to_json hook, found by argument-dependent lookup, serialises a Tool as its
// declaration's ordered JSON.
void to_json(nlohmann::json& out, const Tool& tool) { out = nlohmann::json(ToJSON(tool.Declaration())); }

}  // namespace openai::tool
