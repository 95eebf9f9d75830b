/*
 * Tests the tool builder: naming rules for tools and arguments, the JSON declaration a tool
 * produces, and how Exec checks and maps arguments before calling the executor. Tools are built
 * with New(name, desc), then Params(...) for fields and Func(...) for the executor. A Box holds
 * several tools and dispatches calls by name. RaisedText turns a thrown act::Failure into its
 * text, so builder errors compare as strings.
 */
#include "openai/tool/tool.h"

#include <gtest/gtest.h>

#include "act/assert.h"
#include "act/gofmt.h"

namespace openai::tool {
namespace {

// Returns the text of an act::Failure thrown by declare, or "" when nothing is thrown. Other
// exception types propagate out of the test.
std::string RaisedText(const std::function<void()>& declare) {
  try {
    declare();
  } catch (const act::Failure& f) {
    return f.error().text();
  }
  return "";
}

TEST(ToolDeclaration, NameRules) {
  // Names with a space or no characters are refused. 64 characters pass and 65 fail. Letters,
  // digits, hyphen and underscore are accepted.
  EXPECT_EQ(RaisedText([] { New("a b", "d"); }), "tool name 'a b' does not conform to OpenAI spec");
  EXPECT_EQ(RaisedText([] { New("", "d"); }), "tool name '' does not conform to OpenAI spec");
  EXPECT_EQ(RaisedText([] { New(std::string(64, 'a'), "d"); }), "");
  EXPECT_NE(RaisedText([] { New(std::string(65, 'a'), "d"); }), "");
  EXPECT_EQ(RaisedText([] { New("fs-read_2", "d"); }), "");

  // A bad argument name is only reported on stderr, not thrown, and the field is still built as a
  // required string.
  testing::internal::CaptureStderr();
  Field f = String("bad-name").Required();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "argument name 'bad-name' does not conform to OpenAI spec\n");
  EXPECT_EQ(f.schema().Type, "string");
  EXPECT_TRUE(f.required());

  // This builder returns an array, so passing it as the element builder of another Array must
  // throw.
  FieldBuilder nested = [](std::string name, std::vector<MapperPtr> m) { return Array(name, String, m); };
  EXPECT_EQ(RaisedText([&] { Array("x", nested); }), "array cannot contain array");
}

TEST(ToolDeclaration, JSONForm) {
  // Params() with no fields still declares an object schema. nlohmann's dump sorts keys, while
  // act::DumpJSON below keeps type before function.
  Tool empty = New("t", "").Params();
  EXPECT_EQ(nlohmann::json(empty).dump(),
            R"({"function":{"description":"","name":"t","parameters":{"type":"object"}},"type":"function"})");

  // Expected output: properties sorted by name, required in declaration order (path before b),
  // Object fields with string additionalProperties, and Desc and Enum adding description and enum.
  Tool full = New("t", "desc").Params(String("path").Desc("p").Required(), Int("n").Enum(1, 2),
                                      Array("tags", String), Object("headers"), Bool("b").Required());
  EXPECT_EQ(
      act::DumpJSON(ToJSON(full.Declaration())),
      R"({"type":"function","function":{"name":"t","description":"desc","parameters":{"type":"object","properties":{"b":{"type":"boolean"},"headers":{"type":"object","additionalProperties":{"type":"string"}},"n":{"type":"integer","enum":[1,2]},"path":{"type":"string","description":"p"},"tags":{"type":"array","items":{"type":"string"}}},"required":["path","b"]}}})");
}

// runs counts executor calls, so cases can check that argument errors stop before the executor.
TEST(ToolCall, Checks) {
  int runs = 0;
  // reject fails every value and upper uppercases it. Both are mappers applied to a string
  // argument before the executor sees it.
  MapperPtr reject = Map([](std::string v) -> act::Result<std::string> {
    return act::Fail(act::Errorf("rejected: {}", v));
  });
  MapperPtr upper = Map([](std::string v) -> act::Result<std::string> {
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v;
  });
  // The cases show name "*" accepted unchanged while "bad" gets reject's error. Count and flags
  // have no mappers, only type checks.
  Tool t = New("t", "test")
               .Params(String("path", {upper}).Required(), Array("tags", String), String("name", {Allow({"*"}), reject}),
                       Int("count"), Object("flags"))
               .Func([&](std::stop_token, const nlohmann::json& args) -> act::Result<std::string> {
                 ++runs;
                 // Inputs are lower case, and the upper mapper runs first, so "fail" arrives here
                 // as "FAIL". UNDECLARED reads the string path as an integer, which fails. Each of
                 // the three paths becomes the Exec error.
                 if (arg::String(args, "path") == "FAIL") return act::Fail(act::Error("executor says no"));
                 if (arg::String(args, "path") == "UNDECLARED") arg::Int(args, "path");
                 if (arg::String(args, "path") == "RAISE") act::Raise(act::Error("raised inside"));
                 return args.dump();
               });

  // Cases show a single string accepted as a one-element tags array, and null kept for optional
  // params. A number is refused for a mapped string, and 2.0 passes as an integer while 1.5 does
  // not.
  struct Case {
    const char* args;
    std::string want;  // the executor's view of the arguments, or the error
    bool ok;
  } cases[] = {
      {"{}", "tool t: missing required param: path", false},
      {R"({"path":null})", "tool t: missing required param: path", false},
      {"", "tool t: parse error", false},
      {"not json", "tool t: parse error", false},
      {"[1]", "tool t: arguments: expected object, got array", false},
      {R"({"path":"p"})", R"({"path":"P"})", true},
      {R"({"path":"p","tags":"a"})", R"({"path":"P","tags":["a"]})", true},
      {R"({"path":"p","tags":["a"]})", R"({"path":"P","tags":["a"]})", true},
      {R"({"path":"p","tags":null})", R"({"path":"P","tags":null})", true},
      {R"({"path":"p","name":"*"})", R"({"name":"*","path":"P"})", true},
      {R"({"path":"p","name":"bad"})", "tool t: rejected: bad", false},
      {R"({"path":"p","name":null})", "tool t: mapper: expected string, got null", false},
      {R"({"path":3})", "tool t: mapper: expected string, got number", false},
      {R"({"path":"p","count":2.0})", R"({"count":2.0,"path":"P"})", true},
      {R"({"path":"p","count":1.5})", "tool t: parameter count: expected integer, got number", false},
      {R"({"path":"p","tags":[1]})", "tool t: parameter tags[0]: expected string, got number", false},
      {R"({"path":"p","flags":{"a":1}})", "tool t: parameter flags.a: expected string, got number", false},
      {R"({"path":"fail"})", "executor says no", false},
      {R"({"path":"undeclared"})", "tool t: parameter path: expected integer, got string", false},
      {R"({"path":"raise"})", "raised inside", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int before = runs;
    // Exec with a default stop token. Errors are compared by prefix.
    act::Result<std::string> got = t.Exec({}, c.args);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
      // Errors that must arise before the executor: no "path" string, mapper errors, and bad tags
      // or count. For these, runs must not change. Errors made by the executor itself are not
      // checked here.
      if (std::string(c.args).find("\"path\":\"") == std::string::npos || std::string(c.want).starts_with("tool t: m") ||
          c.want.find("tags[0]") != std::string::npos || c.want.find("count") != std::string::npos) {
        EXPECT_EQ(runs, before) << "the executor must not run";
      }
    }
  }
}

TEST(ToolCall, ShapesBoxAndMappers) {
  std::stop_source source;
  // Func takes executors with no parameters, only a stop token, or only arguments. The cases show
  // plain and stoppable running even on arguments that are not JSON.
  Tool plain = New("plain", "").Func([]() -> act::Result<std::string> { return "ran"; });
  Tool stoppable = New("stoppable", "").Func([](std::stop_token s) -> act::Result<std::string> {
    return s.stop_requested() ? "stopped" : "running";
  });
  Tool args_only = New("args_only", "").Params(String("a")).Func([](const nlohmann::json& a) -> act::Result<std::string> {
    // arg::Int on an undeclared, absent key yields 0 here, as the "x|0" case shows.
    return arg::String(a, "a") + "|" + std::to_string(arg::Int(a, "missing"));
  });
  Box box({plain, stoppable, args_only, New("bare", "")});
  // The stop is requested before any call, so stoppable reports it only if Box passes the token
  // through.
  source.request_stop();

  struct Case {
    const char* tool;
    const char* args;
    std::string want;
  } cases[] = {
      {"plain", "not json", "ran"},
      {"stoppable", "", "stopped"},
      {"args_only", R"({"a":"x"})", "x|0"},
      {"bare", "{}", "tool bare: no executor"},
      {"ghost", "{}", "unknown tool: ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    act::Result<std::string> got = box.Exec(source.get_token(), c.tool, c.args);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
  // The bare tool with no executor still counts among the four declarations.
  EXPECT_EQ(box.Declarations().size(), 4u);

  // A vector mapper needs every element to be a string, and the error names the failing index.
  MapperPtr list = Map([](std::vector<std::string> v) -> act::Result<std::vector<std::string>> { return v; });
  EXPECT_EQ(list->Apply({}, nlohmann::json::parse(R"(["a",2])")).error().text(), "element 1: expected string, got number");
  EXPECT_EQ(list->Apply({}, "a").error().text(), "mapper: expected array of strings, got string");
  MapperPtr text = Map([](std::string v) -> act::Result<std::string> { return v; });
  EXPECT_EQ(text->Apply({}, nlohmann::json::array()).error().text(), "mapper: expected slice type, got string");
}

}  // namespace
}  // namespace openai::tool
