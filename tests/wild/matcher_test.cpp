/*
 * Tests wild's simple pattern syntax: Compile refuses runs of adjacent wildcards, and a table of
 * patterns and names pins down what Match accepts, with and without case folding and on invalid
 * UTF-8. Each matcher is asked twice to show that a match leaves no state behind.
 */
#include "wild/matcher.h"

#include <gtest/gtest.h>

namespace {

// The message quotes just the wildcard run; runs of two characters add "for simple mode", longer
// ones do not, and an empty pattern compiles.
TEST(Compile, RefusesAdjacentWildcards) {
  struct Case {
    const char* pattern;
    const char* error;  // nullptr: compiles
  };
  const Case cases[] = {
      {"", nullptr},
      {"*.md", nullptr},
      {"a?b*c", nullptr},
      {"**", "bad pattern '**' for simple mode"},
      {"x*?y", "bad pattern '*?' for simple mode"},
      {"?*", "bad pattern '?*' for simple mode"},
      {"a***", "bad pattern '***'"},
      {"a*b?\?\?\?", "bad pattern '?\?\?\?'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto m = wild::Compile(c.pattern);
    if (c.error == nullptr) {
      EXPECT_TRUE(m.has_value());
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

TEST(Match, SimpleSyntax) {
  struct Case {
    const char* pattern;
    const char* name;
    bool fold;
    bool want;
  };
  // '*' spans any text, including none; '?' takes one UTF-8 character, such as the three bytes of
  // 中, or nothing at the very end; everything else is literal. An empty pattern accepts every
  // name.
  const Case cases[] = {
      {"", "", false, true},
      {"", "anything", false, true},
      {"*", "", false, true},
      {"*", "x", false, true},
      {"*a", "", false, false},
      {"*.md", "a.md", false, true},
      {"*.md", "a.md.md", false, true},
      {"*.md", "a.md.txt", false, false},
      {"*.md", ".md", false, true},
      {"a*", "abc", false, true},
      {"a*", "a", false, true},
      {"*a*ab", "aab", false, false},  // no backtracking: "a" binds to its last occurrence
      {"*aa", "aaa", false, true},     // overlapping occurrences count
      {"a?", "ab", false, true},
      {"a?", "a", false, true},  // a final ? may match nothing
      {"a?b", "ab", false, false},
      {"a?b", "axb", false, true},
      {"a?b", "a中b", false, true},
      {"?", "", false, true},
      {"?x", "", false, false},
      {"a.b", "axb", false, false},  // "." is literal
      {"a\\b", "a\\b", false, true},
      {"a+", "a+", false, true},
      {"*.MD", "readme.md", true, true},
      {"*.MD", "readme.md", false, false},
      {"*.md", "README.MD", true, true},
      {"*.ÉTÉ", "x.été", true, true},
      {"Ã*", "ã1", true, false},  // Ã is not in the folding table
      {"ПРИВЕТ", "привет", true, true},
      {"ＡＢ", "ａｂ", true, true},
      {"İ", "i", true, true},
      {"Ա*", "ա1", true, true},
      {"abc", "ab", false, false},
      {"ab", "abc", false, false},
      {"*c", "abc", false, true},
      {"*b*", "abc", false, true},
      {"*x*", "abc", false, false},
      // Invalid UTF-8 where a ? or a literal must be read.
      {"a?", "a\xff", false, false},
      {"a\xff", "a\xff", false, false},
      {"*b", "a\xff" "b", false, false},
      {"*b", "b\xff", false, false},
      {"*b*", "ab\xff", false, true},
      {"a*", "a\xff", false, true},
  };
  // In the invalid-UTF-8 rows a stray byte fails the match wherever it must be read for '?', a
  // literal, or a '*' searching for what follows; only a trailing '*' lets it through.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " ~ " << c.name << " fold=" << c.fold);
    // The ÉTÉ, Cyrillic, fullwidth, İ and Armenian rows show that CaseInsensitive folds more than
    // ASCII.
    auto m = c.fold ? wild::Compile(c.pattern, {wild::CaseInsensitive}) : wild::Compile(c.pattern);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Match(c.name), c.want);
    EXPECT_EQ(m->Match(c.name), c.want) << "second use of the same matcher";
  }
}

}  // namespace
