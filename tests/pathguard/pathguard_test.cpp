/*
 * Tests pathguard, which admits a path only when it lies under a root given to Init. Init replaces
 * the whole root list, so every test sets its own roots and the fixture resets them to empty
 * afterwards. Cases cover lexical cleaning, relative paths resolved against the working directory,
 * and links judged by where they really point. Further cases cover NUL bytes, roots reached
 * through a link, and the IsFile and IsDir validators.
 */
#include "pathguard/pathguard.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "act/gofmt.h"
#include "fakes/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the test in `dir` and restores the working directory afterwards.
class ScopedCwd {
 public:
  // Saves the current directory before changing it. The destructor restores it even when an ASSERT
  // ends the test early.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A guard over <tmp>/kb with a sibling <tmp>/outside holding a secret.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("kb/a.md", "a");
    tmp_.Write("kb/sub/deep/b.md", "b");
    tmp_.Write("outside/secret", "s");
    kb_ = (tmp_ / "kb").string();
    // Stops the test in SetUp if Init refuses the root.
    ASSERT_TRUE(pathguard::Init({kb_}).has_value());
  }
  // Resets the guard to empty so a root set by one test does not remain for the next.
  void TearDown() override { ASSERT_TRUE(pathguard::Init({}).has_value()); }

  // Returns "" when Check admits the path, else the error text, so each case compares one string.
  std::string Err(const std::string& path) {
    auto s = pathguard::Check(path);
    return s ? "" : s.error().text();
  }

  fakes::TempDir tmp_;
  std::string kb_;
};

TEST(Guard, EmptyGuardRefusesEverything) {
  ASSERT_TRUE(pathguard::Init({}).has_value());
  // With no roots, even "/" and the empty path are refused.
  for (const char* p : {"/", "/tmp/x", "", "a.md"}) {
    auto s = pathguard::Check(p);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), fmt::format("path \"{}\" no allowed (guard empty)", p));
  }
}

TEST_F(GuardTest, LexicalDecision) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // Whole components are compared: kb2/x shares kb's text prefix but is outside. ".." is resolved
  // before the check, so sub/../a.md is inside and ../outside is not. Paths that do not exist yet
  // are admitted when inside.
  const Case cases[] = {
      {kb_, true},
      {kb_ + "/", true},
      {kb_ + "//sub/./deep/", true},
      {kb_ + "/new/dir/file.md", true},
      {kb_ + "/sub/../a.md", true},
      {kb_ + "/../outside/secret", false},
      {kb_ + "2/x", false},
      {tmp_.path().string(), false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Err(c.path), c.allowed ? "" : fmt::format("path \"{}\" not allowed", c.path));
  }
  // List returns the root cleaned and ending in exactly one slash.
  EXPECT_EQ(pathguard::List(), std::vector<std::string>{kb_ + "/"});
}

TEST_F(GuardTest, RelativePathsUseTheWorkingDirectory) {
  // Changes into kb so relative paths, and the empty path, resolve there.
  ScopedCwd cwd(kb_);
  EXPECT_EQ(Err("a.md"), "");
  EXPECT_EQ(Err(""), "");  // the working directory itself
  EXPECT_EQ(Err("sub/deep"), "");
  EXPECT_EQ(Err("../x"), "path \"../x\" not allowed");
  EXPECT_EQ(Err("sub/../../outside"), "path \"sub/../../outside\" not allowed");
}

TEST_F(GuardTest, RootSlashAdmitsOnlyItself) {
  // Replaces the fixture's kb root with "/".
  ASSERT_TRUE(pathguard::Init({"/"}).has_value());
  EXPECT_EQ(Err("/"), "");
  EXPECT_EQ(Err("/tmp"), "path \"/tmp\" not allowed");
}

TEST_F(GuardTest, SymbolicLinksAreJudgedByTheirRealLocation) {
  const fs::path kb = kb_;
  const fs::path out = tmp_ / "outside";
  // The links go out to a directory, to a file and to a target that does not exist, plus one
  // relative link out. Two links stay inside, two form a loop, and one inside sub points out.
  fs::create_directory_symlink(out, kb / "to_outside");
  fs::create_symlink(out / "secret", kb / "secret_link");
  fs::create_symlink(out / "not_yet", kb / "dangling");
  fs::create_symlink("../outside", kb / "relative_out");
  fs::create_directory_symlink(kb / "sub" / "deep", kb / "to_deep");
  fs::create_symlink("a.md", kb / "a_link");
  fs::create_symlink("loop2", kb / "loop1");
  fs::create_symlink("loop1", kb / "loop2");
  fs::create_directory_symlink(out, kb / "sub" / "up");

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {kb_ + "/to_outside", false},
      {kb_ + "/to_outside/secret", false},
      {kb_ + "/to_outside/new/file.md", false},  // judged by the deepest existing ancestor
      {kb_ + "/secret_link", false},
      {kb_ + "/dangling", false},  // a write would create the target outside
      {kb_ + "/relative_out/secret", false},
      {kb_ + "/sub/up/../a.md", false},  // ".." after a link leaves from the link's target
      {kb_ + "/loop1", false},
      {kb_ + "/to_deep/b.md", true},
      {kb_ + "/to_deep/../x.md", true},  // sub/x.md, a new file inside
      {kb_ + "/a_link", true},
      {kb_ + "/missing/../a.md", true},
      // Lexically inside, but the file system sees the text before the NUL.
      {out.string() + "/secret" + std::string(1, '\0') + "/../../../../../../../../../.." + kb_ + "/a.md", false},
      {kb_ + "/a.md" + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The expected message is built with act::Quote, which must match the quoting Check uses,
    // including for the NUL cases.
    EXPECT_EQ(Err(c.path), c.allowed ? "" : fmt::format("path {} not allowed", act::Quote(c.path)));
  }
}

// Paths under the link name pass, both existing and new. The same file named by its real path is
// refused, because it lies lexically outside the root as given.
TEST_F(GuardTest, RootReachedThroughALink) {
  fs::create_directory_symlink(kb_, tmp_ / "kb_link");
  const std::string root = (tmp_ / "kb_link").string();
  ASSERT_TRUE(pathguard::Init({root}).has_value());
  EXPECT_EQ(Err(root + "/a.md"), "");
  EXPECT_EQ(Err(root + "/new.md"), "");
  EXPECT_EQ(Err(kb_ + "/a.md"), fmt::format("path \"{}/a.md\" not allowed", kb_));  // lexically outside
}

TEST_F(GuardTest, Validators) {
  struct Case {
    std::string path;
    std::string file_err;
    std::string dir_err;
  };
  // A missing path fails both validators with a stat error that names the path twice.
  const std::string missing = kb_ + "/missing";
  const Case cases[] = {
      {kb_ + "/a.md", "", fmt::format("path \"{}/a.md\" is not a directory", kb_)},
      {kb_ + "/sub", fmt::format("path \"{}/sub\" is not a regular file", kb_), ""},
      {missing, fmt::format("path \"{0}\": stat {0}: no such file or directory", missing),
       fmt::format("path \"{0}\": stat {0}: no such file or directory", missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = pathguard::IsFile(c.path);
    auto d = pathguard::IsDir(c.path);
    EXPECT_EQ(f ? "" : f.error().text(), c.file_err);
    EXPECT_EQ(d ? "" : d.error().text(), c.dir_err);
  }
}

// Empty becomes ".", and repeated or trailing slashes go. ".." above "/" stays at "/", while
// leading ".." of a relative path is kept.
TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "."},       {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"/../x", "/x"}, {"../../x", "../../x"}, {"a/../..", ".."},   {"./", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pathguard::CleanPath(c.in), c.out);
  }
}

}  // namespace
