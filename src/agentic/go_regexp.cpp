/*
 * Provides Go-style FindAll and ReplaceAll on RE2 by calling RE2::Match again and again from a
 * moving start offset. After an empty match the offset steps over one whole UTF-8 character, whose
 * width comes from RuneWidth. Expand writes a replacement template for each match, reading group
 * names with IsNameRune. For non-ASCII characters IsNameRune consults a C.UTF-8 locale that is
 * made once on first use.
 */
#include "agentic/go_regexp.h"

#include "act/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace agentic {
namespace {

// Width of the UTF-8 sequence at s[i] (1 for invalid bytes), 0 at the end.
std::size_t RuneWidth(std::string_view s, std::size_t i, char32_t* out = nullptr) {
  if (i >= s.size()) return 0;
  std::size_t width = 0;
  const char32_t cp = act::DecodeRune(s, i, width);
  if (out) *out = cp;
  return width;
}

bool IsNameRune(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == U'_';
  // The locale is created on first use and kept for the life of the process. If C.UTF-8 cannot be
  // made, every non-ASCII code point except U+FFFD counts as a name character.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return cp != 0xFFFD;
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

void Expand(const RE2& re, std::string& out, std::string_view tmpl, const std::vector<re2::StringPiece>& groups) {
  while (!tmpl.empty()) {
    const auto dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    // "$$" yields a single literal "$".
    if (!tmpl.empty() && tmpl.front() == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // extract: a name of letters, digits and "_", optionally in braces.
    std::string_view str = tmpl;
    const bool brace = !str.empty() && str.front() == '{';
    if (brace) str.remove_prefix(1);
    std::size_t i = 0;
    while (i < str.size()) {
      char32_t cp = 0;
      std::size_t w = RuneWidth(str, i, &cp);
      if (!IsNameRune(cp)) break;
      i += w;
    }
    // A name needs at least one character, and a braced name also needs its closing brace. For
    // "${1" or "$-", the "$" is written and the text after it is copied on the next pass.
    bool ok = i > 0 && (!brace || (i < str.size() && str[i] == '}'));
    if (!ok) {
      out += '$';  // malformed: the "$" stays as text
      continue;
    }
    const std::string_view name = str.substr(0, i);
    tmpl = str.substr(brace ? i + 1 : i);
    long num = 0;
    // An all-digit name becomes a group number. A very long digit run, or a leading zero as in
    // "01", turns it into a plain name looked up among the named groups instead.
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name.size() > 1 && name.front() == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) num = it->second;
    }
    if (num >= 0 && static_cast<std::size_t>(num) < groups.size() && groups[num].data() != nullptr) {
      out.append(groups[num].data(), groups[num].size());
    }
  }
  out.append(tmpl);
}

}  // namespace

std::vector<std::vector<re2::StringPiece>> FindAll(const RE2& re, std::string_view text) {
  std::vector<std::vector<re2::StringPiece>> out;
  // The group count is increased by one so that m[0] holds the whole match.
  const int n = 1 + re.NumberOfCapturingGroups();
  const re2::StringPiece subject(text.data(), text.size());
  std::size_t pos = 0;
  std::ptrdiff_t prev_end = -1;
  while (pos <= text.size()) {
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(n));
    if (!re.Match(subject, pos, text.size(), RE2::UNANCHORED, m.data(), n)) break;
    const auto begin = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = begin + m[0].size();
    bool accept = true;
    // An empty match that starts where the previous match ended is dropped. For "a*" over "ab",
    // the result is "a" at 0 and an empty match at 2; the empty match at 1 is skipped.
    if (end == pos) {
      if (static_cast<std::ptrdiff_t>(begin) == prev_end) accept = false;
      const std::size_t w = RuneWidth(text, pos);
      // At the end of the text RuneWidth returns 0, and pos is moved past the size, which ends the
      // loop.
      pos = w > 0 ? pos + w : text.size() + 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<std::ptrdiff_t>(end);
    if (accept) out.push_back(std::move(m));
  }
  return out;
}

std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view tmpl) {
  std::string out;
  const int n = 1 + re.NumberOfCapturingGroups();
  const re2::StringPiece subject(text.data(), text.size());
  std::size_t last_end = 0, search = 0;
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(n));
  while (search <= text.size()) {
    if (!re.Match(subject, search, text.size(), RE2::UNANCHORED, m.data(), n)) break;
    const auto begin = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = begin + m[0].size();
    out.append(text.substr(last_end, begin - last_end));
    // The template is skipped for an empty match that sits right where the last match ended,
    // except at offset 0. "a*" over "ab" with template "X" gives "XbX".
    if (end > last_end || begin == 0) Expand(re, out, tmpl, m);
    last_end = end;
    // The next search starts at the match end, but always at least one character past the current
    // start. After an empty match at the very end it moves past the text, which stops the loop.
    const std::size_t w = RuneWidth(text, search);
    if (search + w > end) {
      search += w;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

}  // namespace agentic
