/*
 * Pure helpers that turn a raw request path and header values into the parts of a static file
 * answer: a percent-decoded, lexically cleaned path, its download name and Content-Disposition, a
 * content type from the extension or from sniffed bytes, HTTP dates, parsed byte ranges and the
 * HTML directory listing. Decoding comes before cleaning, so an escaped "%2e%2e" or "%2F" is
 * cleaned like a literal one. None of the functions keeps state. The extension table kTypes is
 * searched by binary search, so it must stay sorted.
 */
#include "docserver/http_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "act/utf8.h"

namespace docserver {
namespace {

// The value of one hex digit in either letter case, or -1 so that callers reject any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Appends "%" and two uppercase hex digits, for example byte 0x20 becomes "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Covers the ASCII control bytes, those below space plus DEL; bytes from 0x80 up are not controls
// here, so UTF-8 names keep their multi-byte characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Strips only spaces and tabs, the blanks allowed around HTTP list elements and field values.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strict decimal digits into a 64-bit value; nullopt otherwise.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars accepts no sign, so "-5" and "+5" fail; a value above 2^64-1 reports an error
  // instead of wrapping, and trailing text such as "5x" fails the end check.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Indexed by tm_wday and tm_mon, with English names whatever the locale, as HTTP dates need.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<std::string> DecodeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // A "%" needs two more characters, so "ab%4" ends before the second digit and is rejected.
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = HexValue(path[i + 1]);
      int lo = HexValue(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL, whether literal or decoded from "%00", makes the whole path malformed.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Splits on "/" and rebuilds from the kept elements. For "/a//b/./../c" the parts are a and b,
// then ".." drops b and c is added, giving "/a/c". A ".." with nothing to drop is ignored, so
// "/../x" gives "/x". The loop runs while pos <= size so that the element after the last slash is
// seen, and an empty input yields "/".
std::string CleanURLPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    if (element == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!element.empty() && element != ".") {
      parts.push_back(element);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Takes the text after the last "/", so "/docs/a.pdf" gives "a.pdf". A cleaned path ends in "/"
// only when it is the root, and the root's empty base becomes "document".
std::string DownloadName(std::string_view cleaned) {
  std::size_t slash = cleaned.rfind('/');
  std::string_view base = slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1);
  if (base.empty() || base == "." || base == "/") return "document";
  return std::string(base);
}

// Builds two forms byte by byte. plain is the quoted form with backslash escapes. encoded is the
// percent-encoded ext-value. The filename* parameter is added only when some byte is 0x80 or
// above. For example, "a b.pdf" is plain ASCII and gets no filename*, even though encoded would
// have held "a%20b.pdf".
std::string ContentDisposition(std::string_view name) {
  std::string plain;
  std::string encoded;
  bool ascii = true;
  for (unsigned char c : name) {
    if (IsControl(c)) continue;
    if (c >= 0x80) ascii = false;
    if (c == '"' || c == '\\') plain += '\\';
    plain += static_cast<char>(c);
    // attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
    if (IsAlnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      encoded += static_cast<char>(c);
    } else {
      AppendEscaped(encoded, c);
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + encoded;
  return out;
}

// For example, "a b/c" becomes "a%20b/c". UTF-8 names are escaped one byte at a time.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string_view ContentTypeByName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".7z", "application/x-7z-compressed"},
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".iso", "application/octet-stream"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".jsonl", "application/jsonl"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  // The extension starts at the last dot. A dot followed later by "/" belongs to a directory, so
  // "/v1.2/readme" has no extension. The match uses the lowercased extension, so "A.PDF" finds
  // ".pdf".
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // lower_bound needs kTypes sorted by extension in byte order. An entry added out of order can be
  // missed by the lookup.
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it != std::end(kTypes) && it->first == ext) return it->second;
  return {};
}

// Scans the sample as UTF-8. The sample is binary if it holds any NUL, any control byte other than
// tab, LF, CR, FF and ESC, or an invalid sequence. An empty sample counts as text.
std::string_view SniffContentType(std::string_view head) {
  for (std::size_t i = 0; i < head.size();) {
    std::size_t width = 1;
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == 0) return "application/octet-stream";
    // DecodeRune sets width for the step below, and ASCII bytes keep width 1. A UTF-8 character
    // takes at most four bytes, so a failure with four or more bytes left cannot be a character
    // cut off by the end of the sample.
    if (c >= 0x80 && act::DecodeRune(head, i, width) == act::kRuneError) {
      // A character cut by the end of the sample is still text.
      if (head.size() - i >= 4) return "application/octet-stream";
      break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) return "application/octet-stream";
    i += width;
  }
  return "text/plain; charset=utf-8";
}

// gmtime_r converts to UTC, so the trailing "GMT" is correct. The 40-byte buffer holds the fixed
// 29-character result.
std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  const std::string s(TrimBlanks(text));
  // IMF-fixdate, the obsolete RFC 850 form and asctime's.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Examples for size 1000: "bytes=-200" gives {800, 200}, "bytes=900-" gives {900, 100}, and
// "bytes=500-2000" is clamped to {500, 500}. Empty list elements, as in "0-1,,5-6", are skipped. A
// malformed element invalidates the whole header. Unsatisfiable elements such as "1000-" or "-0"
// are dropped, and the request is invalid only when nothing else is left.
RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) {
    out.invalid = true;
    return out;
  }
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    std::size_t comma = header.find(',');
    std::string_view range = TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (!range.empty()) {
      std::size_t dash = range.find('-');
      if (dash == std::string_view::npos) {
        out.invalid = true;
        break;
      }
      std::string_view first = TrimBlanks(range.substr(0, dash));
      std::string_view last = TrimBlanks(range.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes.
        auto n = ParseDecimal(last);
        if (!n) {
          out.invalid = true;
          break;
        }
        // A suffix longer than the file covers all of it, so "-5000" on 1000 bytes gives {0,
        // 1000}.
        std::uint64_t length = std::min(*n, size);
        if (length == 0) {
          no_overlap = true;
        } else {
          out.ranges.push_back({size - length, length});
        }
      } else {
        auto start = ParseDecimal(first);
        if (!start) {
          out.invalid = true;
          break;
        }
        // This also catches every range on an empty file, since any start is >= 0, which equals
        // size.
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          out.ranges.push_back({*start, size - *start});
        } else {
          auto end = ParseDecimal(last);
          if (!end || *end < *start) {
            out.invalid = true;
            break;
          }
          // size - 1 cannot underflow here, because start < size means size >= 1.
          std::uint64_t stop = std::min(*end, size - 1);
          out.ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // An invalid result never carries ranges, so callers need to check only the flag.
  if (out.invalid || (out.ranges.empty() && no_overlap)) {
    out.invalid = true;
    out.ranges.clear();
  }
  return out;
}

// A directory gets a trailing "/" in both its link and its text. Following the link therefore
// lands on a URL ending in "/", inside which the listing's relative links resolve. The href is
// percent-escaped and the text is HTML-escaped, separately.
std::string ListingHTML(const std::vector<ListingEntry>& entries) {
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const ListingEntry& e : entries) {
    std::string name = e.name + (e.dir ? "/" : "");
    std::string text;
    for (char c : name) {
      switch (c) {
        case '&': text += "&amp;"; break;
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        case '"': text += "&#34;"; break;
        case '\'': text += "&#39;"; break;
        default: text += c;
      }
    }
    out += "<a href=\"" + EscapePath(name) + "\">" + text + "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace docserver
