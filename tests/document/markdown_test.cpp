/*
 * Table tests for document::ConvertTextToMarkdown, which turns plain extracted text into Markdown.
 * It drops page numbers, contents lines, running headers, form feeds and dotted leader lines,
 * turns short numbered lines into headings, normalises bullets to "- ", reduces indentation and
 * collapses runs of blank lines. Aligned columns become pipe tables, and a cell cut that falls
 * inside a multi-byte character moves back to that character's start. Every expected output ends
 * with a newline, and a table is followed by extra blank lines.
 */
#include "document/markdown.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// One input text and the exact output it must produce.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// The cases show the heading rule: "1.2. Scope" becomes "##" and "3 Overview" becomes "#", while
// "1. Introduction", a seven-level number and roman or CJK numerals stay plain. Indentation
// shrinks from 8 spaces to 4, from 5 to 2 and from 3 to none. Runs of blank lines shrink to two.
TEST(ConvertTextToMarkdown, Cases) {
  const Case cases[] = {
      {"page numbers and page labels disappear", "Intro text\n  12  \n第3页\n12页\nmore", "Intro text\nmore\n"},
      {"contents titles go only as lines of their own",
       "Table of Contents\n目录\n  Contents  \nSee the Table of Contents below\n目录 overview",
       "See the Table of Contents below\n目录 overview\n"},
      {"contents lines disappear, a short numbered line is a heading",
       "1.2 Scope........7\n3 System Overview 12\n3 Overview", "# 3 Overview\n"},
      {"datasheet running headers", "Product datasheet V1.2\nData sheet rev V1.0\nBody", "Body\n"},
      {"numbered items and headings",
       "1. Introduction\n1.2. Scope\n1.2.3.4.5.6.7 Deep\n2024 was a good year\nIV. Results\n三、总结",
       "1. Introduction\n## 1.2. Scope\n1.2.3.4.5.6.7 Deep\n# 2024 was a good year\nIV. Results\n三、总结\n"},
      {"indentation of plain lines and bullets",
       "        deep text\n     mid text\n   three\n        \xE2\x80\xA2 bullet",
       "    deep text\n  mid text\nthree\n    - bullet\n"},
      {"bullets, also glued to the text", "- item one\n* item two\n-5 degrees\n\xE2\x97\x8F round",
       "- item one\n- item two\n- 5 degrees\n- round\n"},
      {"four blank lines become two", "a\n\n \n\t\n\nb", "a\n\n\nb\n"},
      {"dotted leader lines go, short dot runs stay", "..........\nkeep ....\n.... ", "keep ....\n....\n"},
      {"form feeds between pages are removed", "end of one\n\fStart of two", "end of one\nStart of two\n"},
      {"aligned columns become a table", "Name      Size      Date\nalpha     10        2024",
       "| Name | Size | Date |\n| --- | --- | --- |\n| alpha | 10 | 2024 |\n\n\n"},
      {"a single aligned line stays plain", "Name      Size      Date", "Name      Size      Date\n"},
      {"a border line joins the rows and is left out",
       "Name      Size      Date\n+---------+---------+\nalpha     10        2024",
       "| Name | Size | Date |\n| --- | --- | --- |\n| alpha | 10 | 2024 |\n\n\n"},
      {"a table drawn with pipes passes unchanged", "| a | b |\n|---|---|\n| 1 | 2 |",
       "| a | b |\n|---|---|\n| 1 | 2 |\n\n"},
      // The cut at byte 8 falls inside 字 (bytes 6..8) of the last row: the
      // character moves whole to the next cell.
      {"a cut inside a multi-byte character moves to its start",
       "aaaa     bbbb     cccc\ndddd     eeee     ffff\n中文字符  x        y",
       "| aaaa | bbbb | cccc |\n| --- | --- | --- |\n| dddd | eeee | ffff |\n| 中文 | 字符  x | y |\n\n\n"},
      {"text before and after a table", "Intro\nName      Size      Date\nalpha     10        2024\nOutro",
       "Intro\n| Name | Size | Date |\n| --- | --- | --- |\n| alpha | 10 | 2024 |\n\n\nOutro\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, trailing newlines included.
    EXPECT_EQ(document::ConvertTextToMarkdown(c.input), c.want);
  }
}

// The output is not compared in full; the test only checks that bad bytes neither drop text nor
// stop table detection.
TEST(ConvertTextToMarkdown, InvalidUtf8PassesThroughWithoutHarm) {
  // Stray continuation bytes and a cut-off sequence at the end of lines.
  std::string input = "ab\x80\x80     cd     ef\nxy\xE4\xB8   gh     ij\nplain \xC3";
  std::string out = document::ConvertTextToMarkdown(input);
  // The cut-off byte at the very end survives unchanged.
  EXPECT_NE(out.find("plain \xC3"), std::string::npos);
  // The first two lines still form a table even though their cells hold broken sequences.
  EXPECT_NE(out.find("| --- |"), std::string::npos);
}

}  // namespace
