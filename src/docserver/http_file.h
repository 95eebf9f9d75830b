// The pieces of a static file answer that do not touch the network: URL path
// decoding and cleaning, the download header, content types, HTTP dates, byte
// ranges and the directory listing.
//
// Thread-safety: pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docserver {

// Percent-decodes a URL path; nullopt for a malformed escape or a decoded NUL.
std::optional<std::string> DecodeURLPath(std::string_view path);

// Lexical cleaning of a slash path: "/" prepended when missing, repeated
// slashes, "." and ".." elements removed (".." at the top stays at "/").
// The result always begins with "/" and ends with one only when it is "/".
std::string CleanURLPath(std::string_view path);

// The download name of a cleaned path: its last element, "document" for "/".
std::string DownloadName(std::string_view cleaned);

// "attachment; filename=\"<name>\"" with '"' and '\' escaped and control
// characters dropped; a name that is not plain ASCII is added again as
// "; filename*=UTF-8''<percent-encoded>" so browsers keep its real name.
std::string ContentDisposition(std::string_view name);

// Percent-encodes everything except unreserved characters and '/'.
std::string EscapePath(std::string_view path);

// The content type of a file name by its extension (letter case ignored);
// empty when the extension is unknown.
std::string_view ContentTypeByName(std::string_view name);
// The content type of unknown files from their first bytes: UTF-8 text or
// application/octet-stream.
std::string_view SniffContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// Reads the three date forms HTTP allows; nullopt otherwise.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct RangeRequest {
  bool invalid = false;             // malformed, or no range overlaps the file: 416
  std::vector<ByteRange> ranges;    // the satisfiable ranges in request order
};

// Parses a Range header value against a file of `size` bytes. Ranges that
// start past the end are dropped; when none is left the request is invalid.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

// One entry of a directory listing.
struct ListingEntry {
  std::string name;
  bool dir = false;
};
// The HTML listing of entries (sorted by the caller).
std::string ListingHTML(const std::vector<ListingEntry>& entries);

}  // namespace docserver
