/*
 * Turns layout-mode extracted text into Markdown through a fixed chain of passes over byte-indexed
 * lines. ConvertTextToMarkdown first drops header, footer and contents lines, then strips form
 * feeds, removes dotted leader lines and squeezes blank runs, and only then looks for table
 * regions, so table detection sees the cleaned lines. Most passes work on string_views into one
 * owned string, which must outlive them. Recognisers run in a fixed order: bullets and numbered
 * items before headings, and a line counts as a table line only when it is neither. Patterns are
 * compiled once into a shared static and prefiltered by their first byte.
 */
#include "document/markdown.h"

#include <algorithm>
#include <cstdint>

#include <re2/re2.h>

#include "act/strings.h"
#include "act/utf8.h"

namespace document {
namespace {

using act::TrimSpace;

// ---- UTF-8 -----------------------------------------------------------------

struct Rune {
  char32_t code;
  std::size_t size;  // bytes taken; an invalid byte is taken alone
};

constexpr char32_t kInvalid = act::kRuneError;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

Rune DecodeRune(std::string_view s, std::size_t pos) {
  std::size_t size = 1;
  const char32_t code = act::DecodeRune(s, pos, size);
  return {code, size};
}

bool IsBlank(std::string_view line) { return TrimSpace(line).empty(); }

// Moves a cut that falls inside a valid multi-byte character back to the
// character's first byte, so both cells on either side stay valid UTF-8.
std::size_t CharBoundary(std::string_view line, std::size_t cut) {
  if (cut == 0 || cut >= line.size() || !IsContinuation(static_cast<unsigned char>(line[cut]))) return cut;
  std::size_t start = cut;
  // Steps back over at most three continuation bytes, the most a four-byte character has after its
  // lead byte.
  for (int i = 0; i < 3 && start > 0 && IsContinuation(static_cast<unsigned char>(line[start])); ++i) --start;
  Rune r = DecodeRune(line, start);
  // Example: in "é" (bytes C3 A9) a cut at 1 lands on the continuation byte; the walk steps back
  // to 0, the rune decodes with size 2, and 0 + 2 > 1, so the cut moves to 0. A cut on a stray
  // continuation byte that does not decode stays where it was.
  return (r.code != kInvalid && start + r.size > cut) ? start : cut;
}

// ---- lines -----------------------------------------------------------------

// Split at line feeds: n line feeds give n+1 lines (an empty text is one line).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // The piece after the last line feed is pushed even when empty, so a text ending in a line
    // feed yields a trailing empty line.
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Puts a line feed before every line but the first, so the joined text has no trailing line feed;
// `first` carries that state across calls.
void AppendLine(std::string& out, std::string_view line, bool& first) {
  if (!first) out += '\n';
  first = false;
  out.append(line);
}

std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  bool first = true;
  for (auto line : lines) AppendLine(out, line, first);
  return out;
}

std::size_t LeadingBlanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Two spaces of Markdown nesting per four leading blanks, rounded down: 3 blanks give nothing, 8
// give four spaces.
std::string Indent(std::size_t indent) {
  std::string out;
  for (std::size_t i = 0; i < indent / 4; ++i) out += "  ";
  return out;
}

// ---- patterns --------------------------------------------------------------
// Compiled once; RE2 objects are safe to share between threads. Every pattern
// is anchored at the start, so a table of the bytes a match can begin with
// answers most lines without entering RE2 at all (which takes a lock on its
// cache for each match).

class Pattern {
 public:
  // `first`: every byte a match can start with; empty for no filter.
  Pattern(const char* pattern, std::string_view first) : re_(pattern) {
    filtered_ = !first.empty();
    for (unsigned char c : first) first_[c] = true;
  }
  bool Match(std::string_view text) const {
    // An empty text, or one whose first byte is not in the table, fails without calling RE2.
    if (filtered_ && (text.empty() || !first_[static_cast<unsigned char>(text[0])])) return false;
    return RE2::PartialMatch(re2::StringPiece(text), re_);
  }
  bool Match(std::string_view text, re2::StringPiece* group) const {
    if (filtered_ && (text.empty() || !first_[static_cast<unsigned char>(text[0])])) return false;
    return RE2::PartialMatch(re2::StringPiece(text), re_, group);
  }

 private:
  RE2 re_;
  bool filtered_ = false;
  bool first_[256] = {};
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSpaces = "\t\n\f\r ";
constexpr std::string_view kRoman = "IVXLCDM";
constexpr std::string_view kChineseNumeralLead = "\xE4\xE5";  // first bytes of 一 to 十
constexpr std::string_view kDi = "\xE7";                       // first byte of 第

std::string Bytes(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

// Each byte set must hold every byte a match can start with; a missing byte would make Match
// reject lines that RE2 itself would accept.
struct Patterns {
  Pattern page_number{R"(^\s*\d+\s*$)", Bytes({kSpaces, kDigits})};
  Pattern page_label{R"(^\s*(第)?\d+[页|页次]\s*$)", Bytes({kSpaces, kDigits, kDi})};
  Pattern toc_arabic{R"(^\d+(\.\d+)*\.?\s+)", kDigits};
  Pattern toc_roman{R"(^[IVXLCDM]+(\.[IVXLCDM]+)*\.?\s+)", kRoman};
  Pattern toc_chinese{R"(^[一二三四五六七八九十]+(\.[一二三四五六七八九十]+)*\.?\s+)", kChineseNumeralLead};
  Pattern toc_chapter{R"(^第[一二三四五六七八九十\d]+[章节部分]\s+)", kDi};
  Pattern ends_in_number{R"(\s+\d+\s*$)", ""};
  Pattern border{R"(^\+[-+]*\+$)", "+"};
  Pattern rule{R"(^[-+]{5,}$)", "-+"};
  Pattern numbered_arabic{R"(^\d+[\.\)]\s+)", kDigits};
  Pattern numbered_roman{R"(^[IVXLCDM]+[\.\)]\s+)", kRoman};
  Pattern numbered_chinese{R"(^[一二三四五六七八九十]+[\.、）]\s*)", kChineseNumeralLead};
  Pattern heading{R"(^(\d+(\.\d+)*)\.?\s+)", kDigits};
};

// A function-local static, built on first use; the language makes that first initialisation
// thread-safe.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// The bullet characters that open a list item.
bool IsBulletRune(char32_t c) {
  switch (c) {
    case '-': case '*': case '+':
    case 0x2022: case 0x00B7: case 0x25CF: case 0x25CB: case 0x25A1: case 0x25A0: case 0x25C6: case 0x25C7:
    case 0xF06C:
      return true;
    default:
      return false;
  }
}

bool IsNumberedItem(std::string_view t) {
  const Patterns& p = P();
  return p.numbered_arabic.Match(t) || p.numbered_roman.Match(t) || p.numbered_chinese.Match(t);
}

bool IsWordRune(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c >= 0x4E00 && c <= 0x9FFF);
}

// Counts runs of word runes, that is ASCII letters and digits or CJK ideographs in U+4E00 to
// U+9FFF, so a run of ideographs counts as one word. Example: "Name   Item   Age" gives 3.
std::size_t CountWords(std::string_view line) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < line.size();) {
    Rune r = DecodeRune(line, pos);
    pos += r.size;
    bool word = IsWordRune(r.code);
    if (word && !in_word) ++words;
    in_word = word;
  }
  return words;
}

}  // namespace

namespace internal {

bool isTableOfContentsLine(std::string_view t) {
  if (t.size() <= 4) return false;
  const Patterns& p = P();
  if (!p.toc_arabic.Match(t) && !p.toc_roman.Match(t) && !p.toc_chinese.Match(t) && !p.toc_chapter.Match(t)) {
    return false;
  }
  // Every pattern leads to the same three tests, so which one matched does not matter.
  if (std::count(t.begin(), t.end(), '.') >= 3 && t.size() > 20) return true;
  if (t.size() > 15 && p.ends_in_number.Match(t)) return true;
  return Contains(t, "........");
}

bool isHeaderFooter(std::string_view t) {
  // Lines longer than 100 bytes are never treated as headers or footers and are always kept.
  if (t.size() > 100) return false;
  const Patterns& p = P();
  if (Contains(t, "Data sheet") && Contains(t, "V1.0")) return true;
  if (Contains(t, "datasheet") && (Contains(t, "V1") || Contains(t, "v1"))) return true;
  if (p.page_number.Match(t) || p.page_label.Match(t)) return true;
  if (t == "目录" || t == "Contents" || t == "Table of Contents") return true;
  return isTableOfContentsLine(t);
}

std::string removeDotsLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (auto line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    // A trimmed line of at least 10 bytes is dropped when dots make up more than 70% of its bytes:
    // 8 dots in 10 bytes (0.8) go, 7 (0.7) stay. Shorter lines such as "..." are always kept.
    if (t.size() >= 10) {
      auto dots = static_cast<std::size_t>(std::count(t.begin(), t.end(), '.'));
      if (static_cast<double>(dots) / static_cast<double>(t.size()) > 0.7) continue;
    }
    AppendLine(out, line, first);
  }
  return out;
}

std::vector<std::string_view> removeConsecutiveEmptyLines(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  // Blank lines come out as empty views, and each run keeps only its first two: four blank lines
  // in a row become two.
  int blanks = 0;
  for (auto line : lines) {
    if (!IsBlank(line)) {
      out.push_back(line);
      blanks = 0;
    } else if (++blanks <= 2) {
      out.push_back(std::string_view());
    }
  }
  return out;
}

bool isListItem(std::string_view t) {
  if (t.empty()) return false;
  // Only the first code point is decoded, so a bullet with no following space, as in "-5 degrees",
  // still makes a list item.
  if (IsBulletRune(DecodeRune(t, 0).code)) return true;
  return IsNumberedItem(t);
}

std::string recognizeHeading(std::string_view t) {
  re2::StringPiece number;
  // The group is the dotted number, and its dot count plus one gives the level: "1.2.3 Scope"
  // gives "### 1.2.3 Scope". A trailing dot lies outside the group, so "1. Intro" is level 1; more
  // than six levels give no heading.
  if (!P().heading.Match(t, &number)) return {};
  auto parts = static_cast<std::size_t>(std::count(number.begin(), number.end(), '.')) + 1;
  if (parts > 6) return {};
  std::string out(parts, '#');
  out += ' ';
  out.append(t);
  return out;
}

std::string recognizeListItem(std::string_view t, std::size_t indent) {
  if (!t.empty()) {
    Rune first = DecodeRune(t, 0);
    // The bullet becomes "- " and the rest is trimmed: with 4 leading blanks, "•  item" turns into
    // "  - item".
    if (IsBulletRune(first.code)) {
      std::string out = Indent(indent);
      out += "- ";
      out.append(TrimSpace(t.substr(first.size)));
      return out;
    }
  }
  if (IsNumberedItem(t)) {
    std::string out = Indent(indent);
    out.append(t);
    return out;
  }
  // Other indented lines that are not Markdown headings keep a reduced indent. As this runs before
  // recognizeHeading, a numbered heading with more than three leading blanks comes back here as
  // plain indented text.
  if (!t.starts_with('#')) {
    if (indent > 7) return "    " + std::string(t);
    if (indent > 3) return "  " + std::string(t);
  }
  return {};
}

std::string convertLineToMarkdown(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty()) return {};
  // Indentation is counted on the untrimmed line, in leading spaces only; tabs do not count.
  std::string item = recognizeListItem(t, LeadingBlanks(line));
  if (!item.empty()) return item;
  std::string heading = recognizeHeading(t);
  if (!heading.empty()) return heading;
  return std::string(t);
}

bool isTableLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty()) return false;
  const Patterns& p = P();
  // Border and rule lines count first, so "-----" joins a region even though its leading '-' would
  // otherwise make it a bullet item and exclude it.
  if (p.border.Match(t) || p.rule.Match(t)) return true;
  if (isListItem(t) || !recognizeHeading(t).empty()) return false;
  // A pipe makes a table line when the trimmed line starts with one or the whole line holds at
  // least two.
  if (Contains(line, "|")) {
    if (t.starts_with('|') || std::count(line.begin(), line.end(), '|') >= 2) return true;
  }
  // Otherwise a line with more than three leading blanks is indented text, and an aligned row
  // needs 3 to 10 words and at least six spaces anywhere, leading ones included: "Name    Age
  // City" qualifies.
  if (LeadingBlanks(line) > 3) return false;
  std::size_t words = CountWords(line);
  auto blanks = static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
  return words >= 3 && words <= 10 && blanks >= 6;
}

std::vector<std::pair<std::size_t, std::size_t>> detectTableRegion(const std::vector<std::string_view>& lines) {
  std::vector<std::pair<std::size_t, std::size_t>> regions;
  std::size_t run_start = 0, run_length = 0;
  // Going one step past the end acts as a sentinel that closes a run reaching the last line.
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (i < lines.size() && isTableLine(lines[i])) {
      // Post-increment: the start is recorded only on a run's first line.
      if (run_length++ == 0) run_start = i;
      continue;
    }
    if (run_length >= 2) regions.emplace_back(run_start, i - 1);
    run_length = 0;
  }
  return regions;
}

std::vector<std::size_t> findColumnBoundaries(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return {};
  std::size_t max_len = 0;
  for (auto line : lines) max_len = std::max(max_len, line.size());
  // Positions are byte columns shared by all lines; a shorter line adds no blanks past its end, so
  // there it counts as non-blank.
  std::vector<std::size_t> blanks(max_len, 0);
  for (auto line : lines) {
    for (std::size_t pos = 0; pos < line.size(); ++pos) {
      if (line[pos] == ' ' || line[pos] == '\t') ++blanks[pos];
    }
  }
  // The raw list: 0, every position blank in more than half of the lines
  // and more than 1 after the previous entry, then the greatest length.
  std::vector<std::size_t> raw{0};
  for (std::size_t pos = 0; pos < max_len; ++pos) {
    if (blanks[pos] * 2 > lines.size() && pos > raw.back() + 1) raw.push_back(pos);
  }
  raw.push_back(max_len);
  // With no inner boundary the raw list {0, max} comes back unchanged, which callers treat as a
  // single column.
  if (raw.size() < 3) return raw;
  // In a wide gap every other position was taken; keep only the last of them.
  std::vector<std::size_t> out{raw.front()};
  // Example: lines like "ab     cde" (length 10, blanks at 2 to 6) give raw {0, 2, 4, 6, 10}; 2
  // and 4 go because the next entry is within 2, 6 stays because 10 > 8, so the result is {0, 6,
  // 10}, with cells "ab" and "cde".
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i + 1] > raw[i] + 2) out.push_back(raw[i]);
  }
  out.push_back(raw.back());
  return out;
}

std::vector<std::string> extractColumns(std::string_view line, const std::vector<std::size_t>& boundaries) {
  std::vector<std::string> cells;
  if (boundaries.size() < 2) return cells;
  cells.reserve(boundaries.size() - 1);
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    // Both ends move back to a character start, so a cell may begin slightly before its boundary
    // but never inside a character. A line too short to reach a column yields an empty cell, so
    // every row has the same number of cells.
    std::size_t start = CharBoundary(line, boundaries[i]);
    if (start >= line.size()) {
      cells.emplace_back();
      continue;
    }
    std::size_t end = CharBoundary(line, std::min(boundaries[i + 1], line.size()));
    cells.emplace_back(TrimSpace(line.substr(start, end - start)));
  }
  return cells;
}

std::string convertTableToMarkdown(const std::vector<std::string_view>& lines) {
  // Returns the lines unchanged when there are fewer than two, when any line already starts with a
  // pipe, when fewer than two remain after dropping blank and rule lines, or when only one column
  // is found.
  if (lines.size() < 2) return JoinLines(lines);
  for (auto line : lines) {
    if (TrimSpace(line).starts_with('|')) return JoinLines(lines);
  }
  std::vector<std::string_view> kept;
  for (auto line : lines) {
    std::string_view t = TrimSpace(line);
    if (!t.empty() && !P().rule.Match(t)) kept.push_back(line);
  }
  if (kept.size() < 2) return JoinLines(lines);
  std::vector<std::size_t> boundaries = findColumnBoundaries(kept);
  if (boundaries.size() <= 2) return JoinLines(lines);

  std::string out;
  for (std::size_t row = 0; row < kept.size(); ++row) {
    std::vector<std::string> cells = extractColumns(kept[row], boundaries);
    // Rows whose cells are all empty are skipped.
    if (std::any_of(cells.begin(), cells.end(), [](const std::string& c) { return !c.empty(); })) {
      out += '|';
      for (const auto& cell : cells) {
        out += ' ';
        out += cell;
        out += " |";
      }
      out += '\n';
    }
    // The separator row comes after row 0, with one "---" per column, so the first kept line
    // becomes the header.
    if (row == 0) {
      out += '|';
      for (std::size_t i = 0; i < cells.size(); ++i) out += " --- |";
      out += '\n';
    }
  }
  return out;
}

}  // namespace internal

std::string cleanHeadersAndFooters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  // Lines are tested trimmed but kept untrimmed, and blank lines always stay.
  for (auto line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    if (!t.empty() && internal::isHeaderFooter(t)) continue;
    AppendLine(out, line, first);
  }
  return out;
}

std::string ConvertTextToMarkdown(std::string_view text) {
  // Headers go before form feeds are erased; TrimSpace counts a form feed as white space, so a
  // page-number line that starts with one is still caught.
  std::string cleaned = cleanHeadersAndFooters(text);
  std::erase(cleaned, '\f');
  std::string undotted = internal::removeDotsLines(cleaned);
  // These views point into `undotted`, which must stay alive and unchanged while they are in use.
  std::vector<std::string_view> lines = internal::removeConsecutiveEmptyLines(SplitLines(undotted));
  auto regions = internal::detectTableRegion(lines);

  std::string out;
  out.reserve(undotted.size() + undotted.size() / 8);
  std::size_t region = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Regions come sorted by first line and do not overlap, so a single cursor follows them; after
    // a table the index jumps to the region's last line.
    if (region < regions.size() && i == regions[region].first) {
      std::size_t last = regions[region].second;
      std::vector<std::string_view> block(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                          lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      out += internal::convertTableToMarkdown(block);
      // A blank line follows each table. The unchanged fallback ends without a line feed, while a
      // pipe table already ends with one.
      out += "\n\n";
      i = last;
      ++region;
      continue;
    }
    if (IsBlank(lines[i])) {
      out += '\n';
      continue;
    }
    out += internal::convertLineToMarkdown(lines[i]);
    out += '\n';
  }
  return out;
}

}  // namespace document
