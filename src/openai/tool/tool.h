// Tools the chat model may call: declaration, announcement and dispatch.
//
// A tool is declared once at start-up:
//
//   namespace tool = openai::tool;
//   tool::Tool read = tool::New("fs_read", "读取文件")
//       .Params(tool::String("path", {guard}).Desc("文件路径").Required(),
//               tool::Int("start_line").Desc("起始行"),
//               tool::Array("tags", tool::String))
//       .Func([](std::stop_token stop, const nlohmann::json& args) -> act::Result<std::string> {
//         std::string path = tool::arg::String(args, "path");    // "" when absent
//         std::int64_t start = tool::arg::Int(args, "start_line");  // 0 when absent
//         ...
//       });
//
// Declaration mistakes (a bad tool name, an array of arrays) raise act::Failure
// at once: they are programming errors. Calls never raise: every problem of a
// call (arguments that are not JSON, a missing required parameter, a mapper's
// refusal, a value of the wrong type) comes back as an error value whose text
// the client sends to the model.
//
// Running a call (Tool::Exec) with the model's arguments text:
//   1. the text is read as a JSON object ("null" counts as {});
//   2. every required parameter must be present and not null;
//   3. each present parameter's mappers run in declared order, each on the
//      previous result; ErrValidationComplete accepts the value and skips the
//      rest of that parameter's chain;
//   4. an "array" parameter given a single non-null value gets it wrapped in a
//      one-element list;
//   5. every declared parameter that is present and not null must have its
//      declared type ("integer" accepts numbers without a fraction);
//   6. the executor runs with the call's stop token and the normalised object.
// Failures of steps 1-5 read "tool <name>: <cause>"; the executor's own error
// is returned unchanged.
//
// An executor takes (), (std::stop_token), (const nlohmann::json&) or
// (std::stop_token, const nlohmann::json&) and returns act::Result<std::string>.
// The first two shapes ignore the arguments text entirely and never fail on
// it. Executors read parameters by name with the tool::arg readers
// (argument.h): an absent or null parameter reads as its zero value, a value of
// the wrong type raises an error naming the parameter, which Exec returns as
// "tool <name>: parameter <p>: expected <type>, got <type>". Any other
// act::Failure raised by an executor is returned as its error, unchanged.
//
// Thread-safety: a declared Tool and a Box are immutable values; Exec and
// Declarations may run on several threads at once when the executors allow it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/error.h"
#include "openai/request.h"
#include "openai/tool/argument.h"

namespace openai::tool {

// Checks or rewrites the value of one argument before the executor sees it.
// Values are JSON values (null, boolean, number, text, list, object).
class Mapper {
 public:
  virtual ~Mapper() = default;
  virtual act::Result<nlohmann::json> Apply(std::stop_token stop, const nlohmann::json& value) const = 0;
};
using MapperPtr = std::shared_ptr<const Mapper>;

// Returned by a mapper to accept a value and skip the remaining mappers of its
// parameter; the value given to that mapper is kept.
inline constexpr std::string_view kValidationComplete = "validation_complete";
inline const act::Error ErrValidationComplete{"parameter validation complete", std::string(kValidationComplete)};

// A mapper from a function over text. The function's result and error are
// returned as they are. A JSON list fails with "mapper: expected slice type,
// got string"; any other non-text value with "mapper: expected string, got
// <json type>" (null, boolean, number, object).
MapperPtr Map(std::function<act::Result<std::string>(std::string)> fn);
// A mapper from a function over a list of texts. Element k of a JSON list that
// is not a text fails with "element k: expected string, got <json type>"; a
// value that is not a list with "mapper: expected array of strings, got
// <json type>".
MapperPtr Map(std::function<act::Result<std::vector<std::string>>(std::vector<std::string>)> fn);
// Lets the listed texts through unchecked (ErrValidationComplete); any other
// text passes on unchanged to the next mapper.
MapperPtr Allow(std::vector<std::string> values);

// One parameter under construction.
class Field {
 public:
  Field(std::string name, Schema schema, std::vector<MapperPtr> mappers);

  Field& Desc(std::string text) & {
    schema_.Description = std::move(text);
    return *this;
  }
  Field&& Desc(std::string text) && { return std::move(Desc(std::move(text))); }

  // Allowed values, of any JSON type.
  template <class... V>
  Field& Enum(V&&... values) & {
    schema_.Enum = {nlohmann::json(std::forward<V>(values))...};
    return *this;
  }
  template <class... V>
  Field&& Enum(V&&... values) && {
    return std::move(Enum(std::forward<V>(values)...));
  }

  Field& Required() & {
    required_ = true;
    return *this;
  }
  Field&& Required() && { return std::move(Required()); }

  const std::string& name() const { return name_; }
  const Schema& schema() const { return schema_; }
  bool required() const { return required_; }
  const std::vector<MapperPtr>& mappers() const { return mappers_; }

 private:
  std::string name_;
  Schema schema_;
  bool required_ = false;
  std::vector<MapperPtr> mappers_;
};

// Field builders. A name outside [a-zA-Z0-9_]+ (the model service's rule for
// parameter names) writes a warning naming it to standard error, and the field
// is built all the same.
Field String(std::string name, std::vector<MapperPtr> mappers = {});
Field Int(std::string name, std::vector<MapperPtr> mappers = {});
Field Bool(std::string name, std::vector<MapperPtr> mappers = {});
// An open map of texts (such as HTTP headers).
Field Object(std::string name, std::vector<MapperPtr> mappers = {});

using FieldBuilder = Field (*)(std::string name, std::vector<MapperPtr> mappers);
// A list whose element schema is that of `element("_", {})` (String, Int, Bool
// or Object). Raises "array cannot contain array" for a list element.
Field Array(std::string name, FieldBuilder element, std::vector<MapperPtr> mappers = {});

// The call's stop token and the normalised argument object (always an object).
using Executor = std::function<act::Result<std::string>(std::stop_token, const nlohmann::json&)>;

class Tool {
 public:
  Tool() = default;

  const std::string& Name() const { return decl_.Function.Name; }
  const ToolDeclaration& Declaration() const { return decl_; }
  bool HasExecutor() const { return static_cast<bool>(exec_); }

  // Replaces the parameters with the given fields: {"type": "object",
  // "properties": ..., "required": [required names in the order given]}.
  Tool& Params(std::vector<Field> fields) &;
  Tool&& Params(std::vector<Field> fields) && { return std::move(Params(std::move(fields))); }
  template <class... F>
    requires(std::is_convertible_v<F, Field> && ...)
  Tool& Params(F&&... fields) & {
    return Params(std::vector<Field>{Field(std::forward<F>(fields))...});
  }
  template <class... F>
    requires(std::is_convertible_v<F, Field> && ...)
  Tool&& Params(F&&... fields) && {
    return std::move(Params(std::vector<Field>{Field(std::forward<F>(fields))...}));
  }

  // Installs the executor; see the shapes at the top of this file.
  template <class F>
  Tool& Func(F&& executor) & {
    using Fn = std::decay_t<F>;
    Fn fn(std::forward<F>(executor));
    if constexpr (std::is_invocable_v<Fn&, std::stop_token, const nlohmann::json&>) {
      CheckResult<std::invoke_result_t<Fn&, std::stop_token, const nlohmann::json&>>();
      install(Executor(std::move(fn)), true);
    } else if constexpr (std::is_invocable_v<Fn&, const nlohmann::json&>) {
      CheckResult<std::invoke_result_t<Fn&, const nlohmann::json&>>();
      install([fn = std::move(fn)](std::stop_token, const nlohmann::json& a) mutable { return fn(a); }, true);
    } else if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      CheckResult<std::invoke_result_t<Fn&, std::stop_token>>();
      install([fn = std::move(fn)](std::stop_token s, const nlohmann::json&) mutable { return fn(s); }, false);
    } else if constexpr (std::is_invocable_v<Fn&>) {
      CheckResult<std::invoke_result_t<Fn&>>();
      install([fn = std::move(fn)](std::stop_token, const nlohmann::json&) mutable { return fn(); }, false);
    } else {
      static_assert(sizeof(Fn) == 0,
                    "tool.Func: executor must take (), (std::stop_token), (const nlohmann::json&) or "
                    "(std::stop_token, const nlohmann::json&)");
    }
    return *this;
  }
  template <class F>
  Tool&& Func(F&& executor) && {
    return std::move(Func(std::forward<F>(executor)));
  }

  // Runs one call; see the steps at the top of this file. Without an executor
  // fails with "tool <name>: no executor".
  act::Result<std::string> Exec(std::stop_token stop, std::string_view arguments) const;

 private:
  friend Tool New(std::string name, std::string description);

  template <class R>
  static void CheckResult() {
    static_assert(std::is_convertible_v<R, act::Result<std::string>>,
                  "tool.Func: function must return act::Result<std::string>");
  }
  void install(Executor exec, bool wants_args) {
    exec_ = std::move(exec);
    wants_args_ = wants_args;
  }

  ToolDeclaration decl_;
  std::map<std::string, std::vector<MapperPtr>> mappers_;  // only parameters with mappers
  Executor exec_;
  bool wants_args_ = false;
};

// A tool with parameters {"type": "object"} and no executor. Raises an error
// naming the tool unless the name matches [a-zA-Z0-9_-]{1,64}, the model
// service's rule for tool names.
Tool New(std::string name, std::string description);

// The set of tools one client offers, by name.
class Box {
 public:
  Box() = default;
  // A later tool of the same name wins.
  explicit Box(std::vector<Tool> tools);

  // Adds or replaces the tool of that name.
  void Add(Tool tool);
  const Tool* Find(std::string_view name) const;
  bool empty() const { return tools_.empty(); }
  std::size_t size() const { return tools_.size(); }
  auto begin() const { return tools_.begin(); }
  auto end() const { return tools_.end(); }

  // "unknown tool: <name>" for a name the box does not hold; else the tool's Exec.
  act::Result<std::string> Exec(std::stop_token stop, std::string_view name, std::string_view arguments) const;
  // The declarations of all tools (in name order).
  std::vector<ToolDeclaration> Declarations() const;

 private:
  std::map<std::string, Tool, std::less<>> tools_;
};

// Writing a Tool as JSON writes its declaration.
void to_json(nlohmann::json& out, const Tool& tool);

}  // namespace openai::tool
