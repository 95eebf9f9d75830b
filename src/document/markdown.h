// Text-to-Markdown cleanup: turns the plain text that a PDF text extractor
// writes in layout mode (pages parted by form feeds, columns aligned with
// blanks) into Markdown for the knowledge agent. It drops running headers,
// footers, page numbers and table-of-contents lines, removes dotted leader
// lines, squeezes runs of blank lines, recognises numbered headings and list
// items, and turns blocks of aligned columns into pipe tables.
//
// Lengths, positions and counts are in bytes of the UTF-8 text. "Trimmed"
// means white space in the Unicode sense removed at both ends (form feed and
// U+3000 included); "leading blanks" are U+0020 characters only. Invalid
// UTF-8 is passed through; a column cut never splits a valid character.
//
// Thread-safety: pure functions, safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace document {

// The whole cleanup pipeline. Linear in the text's length apart from the
// column count of each table region, which is linear in the region's size.
std::string ConvertTextToMarkdown(std::string_view text);

// Drops every non-blank line whose trimmed text is a header, footer, page
// number or contents line; all other lines stay as they are. The PDF script's
// output gets this step alone.
std::string cleanHeadersAndFooters(std::string_view text);

// The steps of the pipeline, each usable on its own.
namespace internal {

bool isHeaderFooter(std::string_view trimmed);
bool isTableOfContentsLine(std::string_view trimmed);
std::string removeDotsLines(std::string_view text);
std::vector<std::string_view> removeConsecutiveEmptyLines(const std::vector<std::string_view>& lines);
// (first, last) line indexes, inclusive, of runs of at least two table lines.
std::vector<std::pair<std::size_t, std::size_t>> detectTableRegion(const std::vector<std::string_view>& lines);
bool isTableLine(std::string_view line);
std::string convertTableToMarkdown(const std::vector<std::string_view>& lines);
std::vector<std::size_t> findColumnBoundaries(const std::vector<std::string_view>& lines);
std::vector<std::string> extractColumns(std::string_view line, const std::vector<std::size_t>& boundaries);
std::string convertLineToMarkdown(std::string_view line);
std::string recognizeListItem(std::string_view trimmed, std::size_t indent);
std::string recognizeHeading(std::string_view trimmed);
bool isListItem(std::string_view trimmed);

}  // namespace internal
}  // namespace document
