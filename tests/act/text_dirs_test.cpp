/*
 * Tests act's whitespace trimming, where TrimSpace also removes Unicode space characters that
 * TrimASCIISpace keeps, and directory creation with its error reporting.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "act/file.h"
#include "act/fd.h"
#include "act/strings.h"

namespace {

TEST(Trim, UnicodeAndASCIIWhiteSpace) {
  struct Case {
    std::string in, unicode, ascii;
  } cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b", "a b"},
      {"\xE3\x80\x80" "text" "\xC2\xA0", "text", "\xE3\x80\x80" "text" "\xC2\xA0"},
      {"\xE2\x80\x83 x \xE2\x80\xA9", "x", "\xE2\x80\x83 x \xE2\x80\xA9"},
      {" \xE4\xB8 ", "\xE4\xB8", "\xE4\xB8"},  // invalid UTF-8 is content
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {" \xE3\x80\x80 ", "", "\xE3\x80\x80"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(act::TrimSpace(c.in), c.unicode);
    EXPECT_EQ(act::TrimASCIISpace(c.in), c.ascii);
  }
}

TEST(MakeDirs, CreatesMissingAncestorsAndNamesTheFailure) {
  std::string base = (std::filesystem::temp_directory_path() / "act-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  // Umask 022 leaves 0750 intact, so the check on the intermediate a/b shows that created
  // ancestors get the requested mode.
  const mode_t old = ::umask(022);
  EXPECT_EQ(act::MakeDirsErrno(base + "/a/b/c/", 0750), 0);
  EXPECT_EQ(act::MakeDirsErrno(base + "/a/b/c", 0750), 0);  // already there
  struct stat st {};
  ASSERT_EQ(::stat((base + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ::umask(old);

  {
    act::UniqueFd f(::open((base + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    EXPECT_EQ(act::WriteAll(f.get(), "x"), 0);
    EXPECT_EQ(f.Close(), 0);
    // Close returns 0 and leaves the UniqueFd empty.
    EXPECT_FALSE(f);
  }
  std::string failed;
  // A path through a regular file fails with ENOTDIR, and failed receives the first component that
  // is not a directory.
  EXPECT_EQ(act::MakeDirsErrno(base + "/file/d/e", 0755, &failed), ENOTDIR);
  EXPECT_EQ(failed, base + "/file");
  auto made = act::MakeDirs(base + "/file/d");
  ASSERT_FALSE(made);
  // MakeDirs words the same failure as "mkdir <component>: not a directory".
  EXPECT_EQ(made.error().text(), "mkdir " + base + "/file: not a directory");
  std::filesystem::remove_all(base);
}

}  // namespace
