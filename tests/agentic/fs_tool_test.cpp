/*
 * Checks the agent file tools readFile, writeFile, editFile and grepFiles inside a temporary root
 * admitted by pathguard. FsTest initialises the guard with that root before each test, then clears
 * its read-only entries and resets it to no roots, so no protection or root carries into the next
 * test. Tests cover read windows and limits, write and file modes, every edit action and its
 * validation, grep over one file and over trees, refusal of FIFOs, protected paths and links, and
 * a directory chain deeper than the walk's bound.
 */
#include "agentic/fs_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "pathguard/pathguard.h"

namespace {

namespace stdfs = std::filesystem;
using agentic::fs::EditArgs;
using agentic::fs::GrepArgs;
using agentic::fs::ReadArgs;
using agentic::fs::WriteArgs;

// A temporary wiki root that the guard admits.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pathguard::Init({root_.path().string()}).has_value()); }
  void TearDown() override {
    pathguard::ClearReadOnly();
    ASSERT_TRUE(pathguard::Init({}).has_value());
  }

  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // A failure becomes "ERROR: " plus its text, so successes and failures compare as one string.
  static std::string Text(const act::Result<std::string>& r) { return r ? *r : "ERROR: " + r.error().text(); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fakes::TempDir root_;
};

std::string Lines(int from, int to) {
  std::string out;
  // Lines(1, 2) gives "line1\nline2\n", so line n of the file reads "line<n>".
  for (int i = from; i <= to; ++i) out += "line" + std::to_string(i) + "\n";
  return out;
}

TEST_F(FsTest, ReadWindowAndMoreLines) {
  root_.Write("three.md", "a\nb\nc\n");
  root_.Write("many.md", Lines(1, 1200));
  struct Case {
    const char* file;
    std::int64_t start, count;
    std::size_t want_lines;
    std::int64_t first_line;
    bool more;
  };
  const Case cases[] = {
      {"three.md", 0, 3, 3, 1, false},
      {"three.md", 1, 2, 2, 1, true},
      {"three.md", -5, 0, 3, 1, false},
      {"three.md", 3, 1, 1, 3, false},
      {"three.md", 4, 0, 0, 0, false},  // past the end: contents null
      {"many.md", 0, 0, 500, 1, true},
      {"many.md", 0, -1, 500, 1, true},
      {"many.md", 0, 5000, 1000, 1, true},
      {"many.md", 1100, 5000, 101, 1100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " start=" << c.start << " count=" << c.count);
    auto r = agentic::fs::readFile({P(c.file), c.start, c.count});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j["more_lines"], c.more);
    if (c.want_lines == 0) {
      EXPECT_TRUE(j["contents"].is_null());
      continue;
    }
    ASSERT_EQ(j["contents"].size(), c.want_lines);
    EXPECT_EQ(j["contents"][0]["line"], c.first_line);
  }
}

TEST_F(FsTest, ReadTrimsLineEndsAndKeepsNul) {
  root_.Write("blank.md", "a \t\r\r\nwin\r\nlast  ");
  // Trailing blanks, tabs and carriage returns are stripped from each line, and a last line
  // without a line feed is still returned.
  EXPECT_EQ(Text(agentic::fs::readFile({P("blank.md")})),
            R"({"contents":[{"line":1,"text":"a"},{"line":2,"text":"win"},{"line":3,"text":"last"}],"more_lines":false})");
  root_.Write("nul.md", std::string("x\0y\n<&>\n", 8));
  EXPECT_EQ(Text(agentic::fs::readFile({P("nul.md")})),
            R"({"contents":[{"line":1,"text":"x\u0000y"},{"line":2,"text":"\u003c\u0026\u003e"}],"more_lines":false})");
}

TEST_F(FsTest, ReadLimitsAndErrors) {
  std::string exact(agentic::fs::kMaxFileSize, 'a');
  // A line feed every 1000 bytes keeps exact.bin at exactly kMaxFileSize bytes with no long line,
  // so only the size limit is probed; over.bin is one byte larger.
  for (std::size_t i = 1000; i < exact.size(); i += 1000) exact[i] = '\n';
  root_.Write("exact.bin", exact);
  root_.Write("over.bin", exact + "x");
  root_.Write("longline.md", "ok\n" + std::string(1048576, 'x') + "\n");
  root_.Write("maxline.md", std::string(1048575, 'x') + "\n");
  // A line of 1048575 bytes passes, while longline.md's line of 1048576 fails with the scanner's
  // token error.
  EXPECT_TRUE(agentic::fs::readFile({P("exact.bin")}).has_value());
  EXPECT_TRUE(agentic::fs::readFile({P("maxline.md")}).has_value());
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {P("over.bin"), "file \"" + P("over.bin") + "\" is too large (over 10485760 bytes)"},
      {P("longline.md"), "failed to read file: bufio.Scanner: token too long"},
      {P("missing.md"), "file \"" + P("missing.md") + "\": stat " + P("missing.md") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Text(agentic::fs::readFile({c.path})), "ERROR: " + c.error);
  }
}

TEST_F(FsTest, WriteModes) {
  root_.Write("old.md", "old\n");
  stdfs::permissions(P("old.md"), stdfs::perms(0640));
  struct Case {
    const char* name;
    WriteArgs args;
    const char* result;
    const char* content;
  };
  // WriteArgs is path, content, append, overwrite. The cases run in order on the same file, so
  // each expected content builds on the one before; append wins over overwrite, and with neither
  // flag an existing file is refused.
  const Case cases[] = {
      {"refuses to overwrite", {P("old.md"), "new", false, false}, nullptr, "old\n"},
      {"append", {P("old.md"), "more", true, false}, "ok", "old\nmore"},
      {"append ignores overwrite", {P("old.md"), "+", true, true}, "ok", "old\nmore+"},
      {"overwrite", {P("old.md"), "new", false, true}, "ok", "new"},
      {"overwrite with nothing", {P("old.md"), "", false, true}, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agentic::fs::writeFile(c.args);
    if (c.result) {
      EXPECT_EQ(Text(r), c.result);
    } else {
      EXPECT_EQ(Text(r), "ERROR: cannot overwrite existing file \"" + P("old.md") + "\"");
    }
    EXPECT_EQ(fakes::TempDir::Read(P("old.md")), c.content);
  }
  EXPECT_EQ(Mode(P("old.md")), 0640u);  // an existing file keeps its mode
}

TEST_F(FsTest, WriteCreatesPrivateDirectoriesAndFile) {
  ::umask(022);
  ASSERT_EQ(Text(agentic::fs::writeFile({P("x/y/new.md"), "hello"})), "ok");
  EXPECT_EQ(fakes::TempDir::Read(P("x/y/new.md")), "hello");
  EXPECT_EQ(Mode(P("x")), 0700u);
  EXPECT_EQ(Mode(P("x/y")), 0700u);
  EXPECT_EQ(Mode(P("x/y/new.md")), 0600u);
  root_.Write("plain", "f");
  // A lookup under a regular file fails with something other than not-found, so without overwrite
  // the path counts as existing; with overwrite the open itself fails with "not a directory".
  EXPECT_EQ(Text(agentic::fs::writeFile({P("plain/sub/z.md"), "z"})),
            "ERROR: cannot overwrite existing file \"" + P("plain/sub/z.md") + "\"");  // looked up, not missing
  EXPECT_EQ(Text(agentic::fs::writeFile({P("plain/sub/z.md"), "z", false, true})),
            "ERROR: failed to open file \"" + P("plain/sub/z.md") + "\": not a directory");
}

TEST_F(FsTest, EditActions) {
  const std::string five = "one\ntwo foo\nthree  \nfour\nfive foo\n";
  struct Case {
    const char* name;
    std::string initial;
    EditArgs args;
    std::string result;   // "ERROR: ..." for failures
    std::string content;  // the file afterwards
  };
  // E makes EditArgs holding only the action, and with applies a lambda to a copy, so each case
  // sets just the fields it needs.
  auto E = [](std::string action) {
    EditArgs a;
    a.action = std::move(action);
    return a;
  };
  auto with = [](EditArgs a, auto&& f) {
    f(a);
    return a;
  };
  const Case cases[] = {
      {"insert before first", five, with(E("insert"), [](auto& a) { a.line = 0, a.text = {"zero"}; }),
       "Inserted 1 lines after line 0", "zero\none\ntwo foo\nthree\nfour\nfive foo\n"},
      {"insert past end appends", "a\nb\nc\n", with(E("insert"), [](auto& a) { a.line = 99, a.text = {"d", "e"}; }),
       "Inserted 2 lines after line 3", "a\nb\nc\nd\ne\n"},
      {"insert into empty file", "", with(E("insert"), [](auto& a) { a.text = {"x"}; }),
       "Inserted 1 lines after line 0", "x\n"},
      {"modify clamps count", five, with(E("modify"), [](auto& a) { a.line = 2, a.count = 10; }),
       "Deleted 4 lines from line 2", "one\n"},
      {"modify replaces", five, with(E("modify"), [](auto& a) { a.line = 2, a.count = 2, a.text = {"X"}; }),
       "Deleted 2 lines from line 2, inserted 1 lines", "one\nX\nfour\nfive foo\n"},
      {"modify all lines leaves an empty file", "a\n", with(E("modify"), [](auto& a) { a.line = 1, a.count = 1; }),
       "Deleted 1 lines from line 1", ""},
      {"modify empty file", "", with(E("modify"), [](auto& a) { a.line = 1, a.count = 1; }),
       "ERROR: line 1 out of range (file has 0 lines)", ""},
      {"literal once", five,
       with(E("replace_literal"), [](auto& a) { a.find = "foo", a.subst = "$1(bar)", a.mode = "once"; }),
       "Replaced 1 match(es)", "one\ntwo $1(bar)\nthree\nfour\nfive foo\n"},
      {"literal all", "a.a.a\nb\na.\n",
       with(E("replace_literal"), [](auto& a) { a.find = "a.", a.subst = "x", a.mode = "all"; }),
       "Replaced 3 match(es)", "xxa\nb\nx\n"},
      {"literal exact twice on a line", "foo foo\n",
       with(E("replace_literal"), [](auto& a) { a.find = "foo", a.subst = "x", a.mode = "exact"; }),
       "ERROR: find string matched more than one time", "foo foo\n"},
      {"literal exact on two lines", five,
       with(E("replace_literal"), [](auto& a) { a.find = "foo", a.subst = "x", a.mode = "exact"; }),
       "ERROR: find string matched more than one time", five},
      {"literal exact missing", five,
       with(E("replace_literal"), [](auto& a) { a.find = "zzz", a.subst = "x", a.mode = "exact"; }),
       "ERROR: find string did not match", five},
      {"literal once without match still rewrites", "a  \r\nb",
       with(E("replace_literal"), [](auto& a) { a.find = "zzz", a.subst = "x", a.mode = "once"; }),
       "Replaced 0 match(es)", "a\nb\n"},
      {"regex all with groups", "a-x b-x\n",
       with(E("replace_regex"), [](auto& a) { a.regex = R"((\w+)-x)", a.subst = "$1", a.mode = "all"; }),
       "Replaced 2 match(es)", "a b\n"},
      {"regex braces and names", "k=v\n",
       with(E("replace_regex"),
            [](auto& a) { a.regex = R"((?P<key>\w)=(\w))", a.subst = "${2}x=$key$$ $2x", a.mode = "once"; }),
       "Replaced 1 match(es)", "vx=k$ \n"},
      {"regex names run on through letters", "ab\n",
       with(E("replace_regex"), [](auto& a) { a.regex = "(a)b", a.subst = "${1}年|$1年|$1-", a.mode = "all"; }),
       "Replaced 1 match(es)", "a年||a-\n"},
      {"regex once replaces in the first matching line only", five,
       with(E("replace_regex"), [](auto& a) { a.regex = "fo+", a.subst = "F", a.mode = "once"; }),
       "Replaced 1 match(es)", "one\ntwo F\nthree\nfour\nfive foo\n"},
      {"regex once takes the match alone", "xab ab\n",
       with(E("replace_regex"), [](auto& a) { a.regex = "^?ab", a.subst = "<$0>", a.mode = "once"; }),
       "Replaced 1 match(es)", "x<ab> ab\n"},
      {"regex exact", five,
       with(E("replace_regex"), [](auto& a) { a.regex = "^t(h)ree$", a.subst = "T$1", a.mode = "exact"; }),
       "Replaced 1 match(es)", "one\ntwo foo\nTh\nfour\nfive foo\n"},
      {"regex exact twice", five,
       with(E("replace_regex"), [](auto& a) { a.regex = "foo", a.subst = "x", a.mode = "exact"; }),
       "ERROR: regex matched more than one time", five},
      {"regex exact none", five,
       with(E("replace_regex"), [](auto& a) { a.regex = "zzz", a.subst = "x", a.mode = "exact"; }),
       "ERROR: regex did not match", five},
      {"regex empty matches", "abc\n",
       with(E("replace_regex"), [](auto& a) { a.regex = "x*", a.subst = "-", a.mode = "all"; }),
       "Replaced 4 match(es)", "-a-b-c-\n"},
      {"binary file", std::string("a\n\0\n", 4),
       with(E("replace_literal"), [](auto& a) { a.find = "a", a.subst = "b", a.mode = "all"; }),
       "", std::string("a\n\0\n", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("e.md", c.initial);
    EditArgs args = c.args;
    args.path = P("e.md");
    // An empty expected result stands for the binary-file error naming e.md.
    std::string want = c.result.empty() ? "ERROR: file \"" + P("e.md") + "\" is binary" : c.result;
    EXPECT_EQ(Text(agentic::fs::editFile(args)), want);
    EXPECT_EQ(fakes::TempDir::Read(P("e.md")), c.content);
    // No e.md.tmp is left after success or failure, and a successfully edited file ends with mode
    // 0600.
    EXPECT_FALSE(stdfs::exists(P("e.md.tmp")));
    if (!want.starts_with("ERROR")) {
      EXPECT_EQ(Mode(P("e.md")), 0600u);
    }
  }
}

TEST_F(FsTest, EditValidation) {
  root_.Write("v.md", "v\n");
  const std::string mode_missing =
      "missing required field \"mode\" for replace_literal action. Allowed: \"once\" (replace first match, most "
      "common) | \"all\" (replace every match) | \"exact\" (require exactly one match, safest for refactoring)";
  struct Case {
    EditArgs args;
    std::string error;
  };
  const Case cases[] = {
      {{.action = "insert", .line = -1, .text = {"x"}}, "line must be >= 0"},
      {{.action = "insert"}, "text is required for insert action"},
      {{.action = "modify", .count = 1}, "line must be >= 1 for modify action"},
      {{.action = "modify", .line = 1}, "count must be > 0 for modify action"},
      {{.action = "replace_regex", .subst = "x"}, "missing required field \"regex\" for replace_regex action"},
      {{.action = "replace_regex", .regex = "(", .subst = "x", .mode = "all"},
       "invalid regex \"(\": error parsing regexp: missing ): (. Hint: if you want literal text replacement (no "
       "regex metacharacters), use action=\"replace_literal\" instead"},
      {{.action = "replace_regex", .regex = "a", .mode = "all"}, "missing required field \"subst\" for replace_regex action"},
      {{.action = "replace_regex", .regex = "a", .subst = "b", .mode = "some"},
       "invalid mode \"some\" for replace_regex action. Allowed: \"once\" | \"all\" | \"exact\""},
      {{.action = "replace_literal", .subst = "x", .mode = "all"},
       "missing required field \"find\" for replace_literal action"},
      {{.action = "replace_literal", .find = "v", .mode = "all"},
       "missing required field \"subst\" for replace_literal action"},
      {{.action = "replace_literal", .find = "v", .subst = "w"}, mode_missing},
      {{.action = "delete"},
       "invalid action \"delete\". Allowed: \"insert\" | \"modify\" | \"replace_literal\" | \"replace_regex\""},
      {{.action = "modify", .line = 2, .count = 1}, "line 2 out of range (file has 1 lines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EditArgs args = c.args;
    args.path = P("v.md");
    EXPECT_EQ(Text(agentic::fs::editFile(args)), "ERROR: " + c.error);
    // A rejected edit leaves the file as it was.
    EXPECT_EQ(fakes::TempDir::Read(P("v.md")), "v\n");
  }
}

TEST_F(FsTest, EditToOutputKeepsTheSource) {
  root_.Write("src.md", "a\n");
  root_.Write("dst.md", "old\n");
  // With output set the result replaces dst.md's content, and src.md is left unchanged.
  EditArgs args{.path = P("src.md"), .action = "insert", .line = 1, .text = {"b"}, .output = P("dst.md")};
  EXPECT_EQ(Text(agentic::fs::editFile(args)), "Inserted 1 lines after line 1");
  EXPECT_EQ(fakes::TempDir::Read(P("src.md")), "a\n");
  EXPECT_EQ(fakes::TempDir::Read(P("dst.md")), "a\nb\n");
}

TEST_F(FsTest, EditNeverFollowsALeftoverTemporaryLink) {
  fakes::TempDir outside;
  outside.Write("victim", "safe\n");
  root_.Write("page.md", "a\n");
  // A link at the temporary name points outside the root; the edit still succeeds and the link's
  // target keeps its content.
  stdfs::create_symlink(outside / "victim", P("page.md.tmp"));
  EditArgs args{.path = P("page.md"), .action = "insert", .line = 1, .text = {"b"}};
  EXPECT_EQ(Text(agentic::fs::editFile(args)), "Inserted 1 lines after line 1");
  EXPECT_EQ(fakes::TempDir::Read(outside / "victim"), "safe\n");
  EXPECT_EQ(fakes::TempDir::Read(P("page.md")), "a\nb\n");
}

TEST_F(FsTest, GrepSingleFile) {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += (i == 5 || i == 7 ? "hit " : "miss ") + std::to_string(i) + "  \n";
  root_.Write("g.md", text);
  auto lines = [](std::initializer_list<int> ns) {
    std::vector<int> v(ns);
    return v;
  };
  struct Case {
    const char* name;
    GrepArgs args;
    std::vector<int> want;  // line numbers
    bool truncated;
  };
  const Case cases[] = {
      {"context merges", {.patterns = {"hit"}, .context = 1}, lines({4, 5, 6, 7, 8}), false},
      {"no context", {.patterns = {"hit"}}, lines({5, 7}), false},
      {"negative context emits nothing", {.patterns = {"hit"}, .context = -1}, lines({}), false},
      {"huge context emits every line once", {.patterns = {"hit"}, .context = INT64_MAX},
       lines({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false},
      {"huge negative context emits nothing", {.patterns = {"hit"}, .context = INT64_MIN}, lines({}), false},
      {"exclude only", {.exclude = {"miss"}}, lines({5, 7}), false},
      {"exclude drops selected", {.patterns = {"hit", "miss 1$"}, .exclude = {"7"}}, lines({1, 5}), false},
      {"anchored on trimmed line", {.patterns = {"^hit 5$"}}, lines({5}), false},
      {"limit counts context lines", {.patterns = {"hit"}, .context = 1, .matches = 3}, lines({4, 5, 6}), true},
      {"limit 0 means 100", {.patterns = {"."}, .matches = 0}, lines({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), false},
      {"nothing selected", {.patterns = {"zzz"}}, lines({}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrepArgs args = c.args;
    args.path = P("g.md");
    auto r = agentic::fs::grepFiles(args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j["truncated"], c.truncated);
    if (c.want.empty()) {
      EXPECT_TRUE(j["matches"].is_null());
      continue;
    }
    std::vector<int> got;
    for (const auto& e : j["matches"]) got.push_back(e["line"]);
    EXPECT_EQ(got, c.want);
  }
  // In single-file mode each match is an object with its line number and the stripped text.
  EXPECT_EQ(Text(agentic::fs::grepFiles({.path = P("g.md"), .patterns = {"hit"}})),
            R"({"matches":[{"line":5,"text":"hit 5"},{"line":7,"text":"hit 7"}],"truncated":false})");
}

TEST_F(FsTest, GrepErrors) {
  root_.Write("g.md", "x\n");
  root_.Write("bin.md", std::string("x\n\0\n", 4));
  struct Case {
    GrepArgs args;
    std::string error;
  };
  // Without a path, exclude alone is rejected, unlike the single-file case above; a single file
  // with a NUL byte is an error, whereas the tree walk below skips such files.
  const Case cases[] = {
      {{.path = P("g.md")}, "at least one pattern is required"},
      {{.exclude = {"x"}}, "at least one pattern is required"},
      {{.patterns = {"ok", "("}}, "invalid pattern \"(\": error parsing regexp: missing ): ("},
      {{.path = P("g.md"), .patterns = {"x"}, .exclude = {"[z"}},
       "invalid pattern \"[z\": error parsing regexp: missing ]: [z"},
      {{.patterns = {"x"}, .glob = {"**"}}, "invalid glob pattern \"**\": bad pattern '**' for simple mode"},
      {{.path = P("bin.md"), .patterns = {"x"}}, "file \"" + P("bin.md") + "\" is binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Text(agentic::fs::grepFiles(c.args)), "ERROR: " + c.error);
  }
}

TEST_F(FsTest, GrepTree) {
  root_.Write("t/Notes.md", "find me\n");
  root_.Write("t/notes.txt", "find me\n");
  root_.Write("t/a/deep.md", "xx find me  \n");
  root_.Write("t/b.md", "nothing\n");
  root_.Write("t/nul.md", std::string("\0\nfind me\n", 10));
  root_.Write("t/late.md", "one\ntwo\nfind me\n");
  root_.Write("t/big.md", std::string(agentic::fs::kMaxFileSize + 1, 'f'));
  fakes::TempDir outside;
  outside.Write("o/find.md", "find me\n");
  stdfs::create_directory_symlink(outside / "o", P("t/link_dir"));
  stdfs::create_symlink(P("t/Notes.md"), P("t/a_link.md"));
  stdfs::create_directory_symlink(P("t"), P("t_link"));
  const std::string t = P("t");
  struct Case {
    const char* name;
    GrepArgs args;
    std::vector<std::string> want;
    bool truncated;
  };
  // Results are file paths in byte order, so "Notes.md" sorts before "late.md". Flat mode skips
  // a/, the glob matches the base name ignoring case, and an empty glob accepts every file. Unlike
  // single-file mode, tree lines keep their trailing blanks, so "me  $" finds deep.md. The match
  // limit applies after the walk and marks truncated, a directory reached through a link yields
  // nothing, and the given path is cleaned.
  const Case cases[] = {
      {"flat", {.patterns = {"find"}, .dir = t},
       {t + "/Notes.md", t + "/late.md", t + "/notes.txt"}, false},
      {"recursive", {.patterns = {"find"}, .dir = t, .recursive = true},
       {t + "/Notes.md", t + "/a/deep.md", t + "/late.md", t + "/notes.txt"}, false},
      {"glob is case-insensitive on the base name", {.patterns = {"find"}, .dir = t, .glob = {"*.MD"}, .recursive = true},
       {t + "/Notes.md", t + "/a/deep.md", t + "/late.md"}, false},
      {"empty glob accepts all", {.patterns = {"find"}, .dir = t, .glob = {""}},
       {t + "/Notes.md", t + "/late.md", t + "/notes.txt"}, false},
      {"trailing blanks stay", {.patterns = {"me  $"}, .dir = t, .recursive = true}, {t + "/a/deep.md"}, false},
      {"limit after the walk", {.patterns = {"find"}, .dir = t, .recursive = true, .matches = 2},
       {t + "/Notes.md", t + "/a/deep.md"}, true},
      {"linked root yields nothing", {.patterns = {"find"}, .dir = P("t_link")}, {}, false},
      {"path as given, cleaned", {.patterns = {"find"}, .dir = t + "//a/"}, {t + "/a/deep.md"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agentic::fs::grepFiles(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j["truncated"], c.truncated);
    if (c.want.empty()) {
      EXPECT_TRUE(j["matches"].is_null());
    } else {
      EXPECT_EQ(j["matches"].get<std::vector<std::string>>(), c.want);
    }
  }
}

// Each file is first tested whole; the answer must equal the line-by-line one.
TEST_F(FsTest, GrepTreeLineSemantics) {
  // crlf.txt matching "me$" shows carriage returns are dropped; middle.txt ends without a line
  // feed; spans.txt splits the phrase over two lines; long.txt starts with a 1 MiB line and is not
  // reported, though a later line matches.
  root_.Write("p/crlf.txt", "first\r\nfind me\r\n");
  root_.Write("p/middle.txt", "first\nfind me\nlast");
  root_.Write("p/spans.txt", "find\nme\n");
  root_.Write("p/long.txt", std::string(1048576, 'x') + "\nfind me\n");
  const std::string d = P("p");
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"me$", {d + "/crlf.txt", d + "/middle.txt", d + "/spans.txt"}},
      {"^find", {d + "/crlf.txt", d + "/middle.txt", d + "/spans.txt"}},
      {"\\Afind me\\z", {d + "/crlf.txt", d + "/middle.txt"}},
      {"(?i)FIND ME", {d + "/crlf.txt", d + "/middle.txt"}},
      {"find\\sme", {d + "/crlf.txt", d + "/middle.txt"}},  // never across a line end
      {"^last$", {d + "/middle.txt"}},
      {"^$", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = agentic::fs::grepFiles({.patterns = {c.pattern}, .dir = d});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto j = nlohmann::json::parse(*r);
    std::vector<std::string> got;
    if (!j["matches"].is_null()) got = j["matches"].get<std::vector<std::string>>();
    EXPECT_EQ(got, c.want);
  }
}

// Without dir the walk starts at ".", which must lie inside the root, and matches are reported
// relative to it; the old working directory is restored before the checks.
TEST_F(FsTest, GrepWorkingDirectory) {
  root_.Write("w/in.md", "find\n");
  const auto old = stdfs::current_path();
  stdfs::current_path(P("w"));
  auto inside = agentic::fs::grepFiles({.patterns = {"find"}});
  stdfs::current_path(root_.path().parent_path());
  auto outside = agentic::fs::grepFiles({.patterns = {"find"}});
  stdfs::current_path(old);
  EXPECT_EQ(Text(inside), R"({"matches":["in.md"],"truncated":false})");
  EXPECT_EQ(Text(outside), "ERROR: path \".\" not allowed");
}

// What the file tools refuse to write: not a regular file (a FIFO would
// block for ever), the sources under raw/, the database and its companions,
// and everything that reaches those through a link.
TEST_F(FsTest, WritesRefuseFifosSourcesAndTheDatabase) {
  stdfs::create_directories(P("raw/git/repo/.git"));
  root_.Write("raw/git/repo/.git/config", "[core]\n");
  root_.Write("raw/chat/src-1.md", "note\n");
  root_.Write("knowledge.db", "db");
  root_.Write("page.md", "a\n");
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  stdfs::create_symlink("raw/chat/src-1.md", P("to_raw.md"));
  stdfs::create_symlink("knowledge.db", P("to_db"));
  const std::string db = P("knowledge.db");
  // The guard marks raw/ and the database with its -wal, -shm and -journal names read-only; the
  // links use relative targets inside the root.
  ASSERT_TRUE(pathguard::AddReadOnly({P("raw"), db, db + "-wal", db + "-shm", db + "-journal"}).has_value());

  const auto refused = [](const std::string& p) { return "ERROR: path \"" + p + "\" not allowed"; };
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {P("pipe"), "ERROR: path \"" + P("pipe") + "\" is not a regular file"},
      {P("raw/git/repo/.git/config"), refused(P("raw/git/repo/.git/config"))},
      {P("raw/git/repo/.git/hooks/post-merge"), refused(P("raw/git/repo/.git/hooks/post-merge"))},
      {P("raw/new.md"), refused(P("raw/new.md"))},
      {P("raw/../raw/chat/src-1.md"), refused(P("raw/../raw/chat/src-1.md"))},
      {P("to_raw.md"), refused(P("to_raw.md"))},
      {db, refused(db)},
      {db + "-wal", refused(db + "-wal")},
      {db + "-journal", refused(db + "-journal")},
      {P("to_db"), refused(P("to_db"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both an overwrite and an append are refused the same way.
    EXPECT_EQ(Text(agentic::fs::writeFile({c.path, "x", false, true})), c.want);
    EXPECT_EQ(Text(agentic::fs::writeFile({c.path, "x", true, false})), c.want);
  }
  // fs_edit: neither the file edited in place nor an output onto a protected name.
  EditArgs edit{.path = P("raw/chat/src-1.md"), .action = "insert", .line = 0, .text = {"x"}};
  EXPECT_EQ(Text(agentic::fs::editFile(edit)), refused(P("raw/chat/src-1.md")));
  edit.path = P("page.md");
  // An output name is guarded too, including a link leading to the database.
  for (const std::string& out : {db, db + "-shm", P("raw/chat/copy.md"), P("to_db")}) {
    edit.output = out;
    EXPECT_EQ(Text(agentic::fs::editFile(edit)), refused(out));
  }
  edit.path = P("pipe");
  edit.output.clear();
  EXPECT_EQ(Text(agentic::fs::editFile(edit)), "ERROR: path \"" + P("pipe") + "\" is not a regular file");
  // The rejected edit did not replace the FIFO.
  EXPECT_TRUE(stdfs::is_fifo(P("pipe")));

  EXPECT_EQ(fakes::TempDir::Read(P("raw/git/repo/.git/config")), "[core]\n");
  EXPECT_EQ(fakes::TempDir::Read(P("raw/chat/src-1.md")), "note\n");
  EXPECT_EQ(fakes::TempDir::Read(P("knowledge.db")), "db");
  // The refused write did not create the -wal file either.
  EXPECT_FALSE(stdfs::exists(P("knowledge.db-wal")));
  EXPECT_FALSE(stdfs::exists(P("raw/new.md")));
  // Reading stays.
  EXPECT_EQ(Text(agentic::fs::readFile({P("raw/chat/src-1.md")})), R"({"contents":[{"line":1,"text":"note"}],"more_lines":false})");
  // A write to an ordinary page still succeeds after all the refusals.
  EXPECT_EQ(Text(agentic::fs::writeFile({P("page.md"), "b\n", false, true})), "ok");
}

// The tools open what the guard judged, not what a link swapped in after the
// check points at: the bodies run here without the mapper, as if the link
// had been planted between the check and the open.
TEST_F(FsTest, LinksSwappedInAfterTheCheckLeadNowhere) {
  fakes::TempDir outside;
  outside.Write("secret.txt", "secret\n");
  stdfs::create_directories(outside.path() / "dir");
  stdfs::create_symlink(outside.path() / "secret.txt", P("abs_link.md"));
  stdfs::create_symlink("../" + outside.path().filename().string() + "/secret.txt", P("rel_link.md"));
  stdfs::create_symlink(outside.path() / "dir", P("dir_link"));
  // Both temporary directories share a parent, so the relative link "../<name>/secret.txt" from
  // the root reaches the secret.
  ASSERT_EQ(outside.path().parent_path(), root_.path().parent_path());
  for (const char* name : {"abs_link.md", "rel_link.md"}) {
    SCOPED_TRACE(name);
    const std::string refused = "ERROR: path \"" + P(name) + "\" not allowed";
    EXPECT_EQ(Text(agentic::fs::readFile({P(name)})), refused);
    EXPECT_EQ(Text(agentic::fs::writeFile({P(name), "owned", false, true})), refused);
    EXPECT_EQ(Text(agentic::fs::grepFiles({.path = P(name), .patterns = {"secret"}})), refused);
  }
  // A new file below a linked directory is refused as well.
  EXPECT_EQ(Text(agentic::fs::writeFile({P("dir_link/new.md"), "owned", false, false})),
            "ERROR: path \"" + P("dir_link/new.md") + "\" not allowed");
  EXPECT_EQ(fakes::TempDir::Read(outside / "secret.txt"), "secret\n");
  EXPECT_FALSE(stdfs::exists(outside.path() / "dir" / "new.md"));
}

// A tree deeper than the walk's bound neither overflows the stack nor runs
// out of descriptors; files below the bound are not reported.
TEST_F(FsTest, GrepWalkIsBoundedInDepth) {
  // Each level is made with mkdirat and openat from the previous level's descriptor, since a full
  // path 15000 levels deep exceeds the system's path length limit. Files go at depth 10 and at
  // depth kMaxWalkDepth + 6, and only the shallow one must be found.
  constexpr int kLevels = 15000;
  int fd = ::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    if (i == 9 || i == agentic::fs::kMaxWalkDepth + 5) {
      const int file = ::openat(fd, "hit.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::write(file, "needle\n", 7), 7);
      ::close(file);
    }
  }
  ::close(fd);
  const std::string found = Text(agentic::fs::grepFiles({.patterns = {"needle"}, .dir = root_.path().string(), .recursive = true}));
  std::string shallow = root_.path().string();
  for (int i = 0; i < 10; ++i) shallow += "/d";
  EXPECT_EQ(found, R"({"matches":[")" + shallow + R"(/hit.md"],"truncated":false})");

  // Too deep for a path-based removal: lift the chain one level at a time.
  const std::string top = P("d");
  // Each pass renames top/d to lift, removes the now single-level top with any hit.md in it, and
  // renames lift back, so the chain shrinks by one level per pass until top has no d below it.
  for (int i = 0; stdfs::exists(top + "/d"); ++i) {
    ASSERT_EQ(::rename((top + "/d").c_str(), P("lift").c_str()), 0);
    stdfs::remove_all(top);
    ASSERT_EQ(::rename(P("lift").c_str(), top.c_str()), 0);
  }
}

}  // namespace
