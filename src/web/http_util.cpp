/*
 * Stateless helpers for the web routes: query and path decoding, a constant-time comparison of
 * secrets, tolerant lookups in parsed JSON, and repair of UTF-8 text that was cut at a byte limit.
 */
#include "web/http_util.h"

#include <openssl/crypto.h>

#include "act/utf8.h"

namespace web {

namespace {
// Returns the value of one hex digit, or -1 when the character is not a hex digit.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters, so "%4" at the end, or "%zz" anywhere, is copied
    // unchanged. With plus set, "a%2Fb+c" gives "a/b c".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = Hex(s[i + 1]);
      const int lo = Hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

Target ParseTarget(std::string_view target) {
  Target t;
  std::size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    std::string name = PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    // emplace leaves an existing name alone, so "?a=1&a=2&b" gives a = "1" and b = "".
    t.query.emplace(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return t;
}

std::vector<std::string> PathSegments(std::string_view path, std::string_view prefix) {
  std::vector<std::string> out;
  // A path that does not start with the prefix gives no segments at all.
  if (!path.starts_with(prefix)) return out;
  path.remove_prefix(prefix.size());
  while (true) {
    std::size_t slash = path.find('/');
    // The path is split before it is decoded, so an encoded "%2F" stays inside its segment. A
    // trailing slash yields a final empty segment.
    out.push_back(PercentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Only the length can show through timing, since CRYPTO_memcmp reads every byte. Two empty
  // strings count as equal.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string JsonStr(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const nlohmann::json* JsonObj(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string ValidUtf8Prefix(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    char32_t r = act::DecodeRune(text, i, width);
    // Only a decoding error that consumed one byte marks invalid input; a real U+FFFD in the text
    // decodes with width 3 and is kept.
    if (r == act::kRuneError && width == 1) {
      // A sequence cut off by the end is dropped; a broken one inside is replaced.
      const auto b0 = static_cast<unsigned char>(text[i]);
      // The lead byte tells how long its sequence should be. If that length runs past the end, as
      // with "h\xE4\xBD", the output stops at "h".
      std::size_t want = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
      if (want > 0 && i + want > text.size()) break;
      // Otherwise the bad byte becomes U+FFFD and decoding resumes at the next byte.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, width);
    i += width;
  }
  return out;
}

}  // namespace web
