// The toolkit as the model sees it: declarations, the path mapper in front of
// every path argument, and the ways out of the roots through symbolic links.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentic/fs_tool.h"
#include "agentic/sqlite_tool.h"
#include "agentic/time_tool.h"
#include "fakes/temp_dir.h"
#include "openai/request.h"
#include "pathguard/pathguard.h"

namespace {

namespace stdfs = std::filesystem;
namespace tool = openai::tool;

tool::Box Toolkit() {
  tool::Box box;
  for (auto& t : agentic::fs::All()) box.Add(std::move(t));
  for (auto& t : agentic::sqlite::All()) box.Add(std::move(t));
  for (auto& t : agentic::timetool::All()) box.Add(std::move(t));
  return box;
}

std::string Names(const std::vector<tool::Tool>& tools) {
  std::string out;
  for (const auto& t : tools) out += t.Name() + " ";
  return out;
}

TEST(Declarations, OrderAndSchemas) {
  EXPECT_EQ(Names(agentic::fs::All()), "fs_read fs_write fs_grep fs_edit ");
  EXPECT_EQ(Names(agentic::sqlite::All()), "sqlite_query sqlite_exec ");
  EXPECT_EQ(Names(agentic::timetool::All()), "time_now ");

  auto read = openai::ToJSON(agentic::fs::Read().Declaration());
  EXPECT_EQ(read["function"]["description"], "按行读取文件内容");
  EXPECT_EQ(read["function"]["parameters"]["properties"]["line_count"]["description"], "最多读取行数（1~1000，默认500）");
  EXPECT_EQ(read["function"]["parameters"]["required"], nlohmann::json::array({"path"}));
  auto edit = openai::ToJSON(agentic::fs::Edit().Declaration());
  EXPECT_EQ(edit["function"]["parameters"]["properties"]["text"]["items"]["type"], "string");
  EXPECT_EQ(edit["function"]["parameters"]["properties"]["mode"]["enum"], nlohmann::json::array({"once", "all", "exact"}));
  EXPECT_EQ(edit["function"]["parameters"]["required"], nlohmann::json::array({"path", "action"}));
  auto exec = openai::ToJSON(agentic::sqlite::All()[1].Declaration());
  EXPECT_EQ(exec["function"]["parameters"]["required"], nlohmann::json::array({"path", "sql"}));
  EXPECT_EQ(openai::ToJSON(agentic::timetool::All()[0].Declaration())["function"]["parameters"].dump(), R"({"type":"object"})");
}

// A wiki root with an outside directory that links inside the root point to.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pathguard::Init({root_.path().string()}).has_value());
    root_.Write("page.md", "hello\n");
    outside_.Write("secret.md", "secret\n");
    stdfs::create_directory_symlink(outside_.path(), root_ / "outdir");
    stdfs::create_symlink(outside_ / "secret.md", root_ / "outfile.md");
    ASSERT_EQ(Call("sqlite_exec", {{"path", outside_ / "o.db"}, {"sql", "CREATE TABLE o(x)"}}), R"([{"rows_affected":0}])");
    stdfs::create_symlink(outside_ / "o.db", root_ / "o_link.db");
  }
  void TearDown() override { ASSERT_TRUE(pathguard::Init({}).has_value()); }

  // Runs a tool as the client does; outside paths are reached only through
  // the guard, so the guard is widened for set-up calls on them.
  std::string Call(const std::string& name, const nlohmann::json& args) {
    bool outside = args.contains("path") && args["path"].is_string() &&
                   args["path"].get<std::string>().starts_with(outside_.path().string());
    if (outside) (void)pathguard::Init({root_.path().string(), outside_.path().string()});
    auto r = box_.Exec({}, name, args.dump());
    if (outside) (void)pathguard::Init({root_.path().string()});
    return r ? *r : "ERROR: " + r.error().text();
  }
  std::string R(const std::string& rel) const { return (root_ / rel).string(); }

  fakes::TempDir root_;
  fakes::TempDir outside_;
  tool::Box box_ = Toolkit();
};

TEST_F(ToolkitTest, PathMappers) {
  struct Case {
    const char* name;
    std::string tool;
    nlohmann::json args;
    std::string want;
  };
  const std::string missing = R("missing.db");
  const Case cases[] = {
      {"read outside", "fs_read", {{"path", "/etc/hostname"}}, "ERROR: tool fs_read: path \"/etc/hostname\" not allowed"},
      {"read a directory", "fs_read", {{"path", root_.path().string()}},
       "ERROR: tool fs_read: path \"" + root_.path().string() + "\" is not a regular file"},
      {"path of the wrong type", "fs_read", {{"path", 3}}, "ERROR: tool fs_read: mapper: expected string, got number"},
      {"query a missing file", "sqlite_query", {{"path", missing}, {"sql", "SELECT 1"}},
       "ERROR: tool sqlite_query: path \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {"exec creates a missing file", "sqlite_exec", {{"path", R("new/x.db")}, {"sql", "CREATE TABLE a(b)"}},
       R"([{"rows_affected":0}])"},
      {"grep with empty path searches the tree", "fs_grep", {{"path", ""}, {"dir", root_.path().string()}, {"patterns", "hello"}},
       R"({"matches":[")" + R("page.md") + R"("],"truncated":false})"},
      {"grep dir must be a directory", "fs_grep", {{"dir", R("page.md")}, {"patterns", "x"}},
       "ERROR: tool fs_grep: path \"" + R("page.md") + "\" is not a directory"},
      {"edit output outside fails before reading", "fs_edit",
       {{"path", R("page.md")}, {"action", "insert"}, {"text", "x"}, {"output", "/tmp/elsewhere.md"}},
       "ERROR: tool fs_edit: path \"/tmp/elsewhere.md\" not allowed"},
      {"edit with empty output writes back", "fs_edit",
       {{"path", R("page.md")}, {"action", "insert"}, {"line", 1}, {"text", "x"}, {"output", ""}},
       "Inserted 1 lines after line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.tool, c.args), c.want);
  }
  EXPECT_EQ(fakes::TempDir::Read(R("page.md")), "hello\nx\n");
}

TEST_F(ToolkitTest, SymbolicLinksDoNotLeadOutOfTheRoot) {
  struct Case {
    const char* name;
    std::string tool;
    nlohmann::json args;
    std::string refused;  // the path the guard names
  };
  const Case cases[] = {
      {"read via a file link", "fs_read", {{"path", R("outfile.md")}}, R("outfile.md")},
      {"read via a directory link", "fs_read", {{"path", R("outdir/secret.md")}}, R("outdir/secret.md")},
      {"write via a file link", "fs_write", {{"path", R("outfile.md")}, {"content", "x"}, {"overwrite", true}},
       R("outfile.md")},
      {"write a new file via a directory link", "fs_write", {{"path", R("outdir/new.md")}, {"content", "x"}},
       R("outdir/new.md")},
      {"edit via a file link", "fs_edit",
       {{"path", R("outfile.md")}, {"action", "insert"}, {"text", "x"}}, R("outfile.md")},
      {"edit output via a directory link", "fs_edit",
       {{"path", R("page.md")}, {"action", "insert"}, {"text", "x"}, {"output", R("outdir/secret.md")}},
       R("outdir/secret.md")},
      {"grep a file link", "fs_grep", {{"path", R("outfile.md")}, {"patterns", "s"}}, R("outfile.md")},
      {"grep a directory link", "fs_grep", {{"dir", R("outdir")}, {"patterns", "s"}}, R("outdir")},
      {"query via a file link", "sqlite_query", {{"path", R("o_link.db")}, {"sql", "SELECT 1"}}, R("o_link.db")},
      {"query via a directory link", "sqlite_query", {{"path", R("outdir/o.db")}, {"sql", "SELECT 1"}},
       R("outdir/o.db")},
      {"exec via a file link", "sqlite_exec", {{"path", R("o_link.db")}, {"sql", "CREATE TABLE p(x)"}}, R("o_link.db")},
      {"exec via a directory link", "sqlite_exec", {{"path", R("outdir/n.db")}, {"sql", "CREATE TABLE p(x)"}},
       R("outdir/n.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.tool, c.args), "ERROR: tool " + c.tool + ": path \"" + c.refused + "\" not allowed");
  }
  EXPECT_EQ(fakes::TempDir::Read(outside_ / "secret.md"), "secret\n");
  EXPECT_FALSE(stdfs::exists(outside_ / "new.md"));
  EXPECT_FALSE(stdfs::exists(outside_ / "n.db"));
  EXPECT_EQ(Call("sqlite_query", {{"path", (outside_ / "o.db").string()}, {"sql", "SELECT name FROM sqlite_master"}}),
            R"({"columns":["name"],"data":[["o"]]})");
}

// The file is opened by the text before the first NUL byte, so a path that
// names an outside file and then walks back into the root must be refused.
TEST_F(ToolkitTest, NulBytesDoNotLeadOutOfTheRoot) {
  std::string back;
  for (int i = 0; i < 30; ++i) back += "/..";
  const std::string path = (outside_ / "secret.md").string() + std::string(1, '\0') + back + R("page.md");
  const std::string refused = "path \"" + (outside_ / "secret.md").string() + "\\x00" + back + R("page.md") + "\" not allowed";
  const std::pair<std::string, nlohmann::json> calls[] = {
      {"fs_read", {{"path", path}}},
      {"fs_write", {{"path", path}, {"content", "x"}, {"overwrite", true}}},
      {"fs_grep", {{"path", path}, {"patterns", "."}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(name, args), "ERROR: tool " + name + ": " + refused);
  }
  EXPECT_EQ(fakes::TempDir::Read(outside_ / "secret.md"), "secret\n");
}

TEST_F(ToolkitTest, TimeNowTakesNoArguments) {
  const std::string out = Call("time_now", nlohmann::json::object());
  EXPECT_NE(out.find(", 20"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos);
}

}  // namespace
