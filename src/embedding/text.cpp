/*
 * Provides Unicode-aware lower-casing and white-space splitting for the keyword score. ASCII is
 * handled directly. Other code points are decoded and lowered with towlower_l in a shared C.UTF-8
 * locale, which falls back to "C" when C.UTF-8 cannot be made.
 */
#include "embedding/text.h"

#include <locale.h>
#include <wctype.h>

#include "act/utf8.h"

namespace embedding {
namespace {

// glibc's C.UTF-8 locale carries the full Unicode case tables; made once and
// never freed, it serves every thread through the *_l functions.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = Utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The ASCII fast path maps A–Z itself and does not touch the locale.
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t width = 1;
    const char32_t cp = act::DecodeRune(text, i, width);
    // Only a one-byte decode error is an invalid byte. A well-formed U+FFFD has width 3 and goes
    // through towlower_l like any other code point.
    if (cp == act::kRuneError && width == 1) {
      out += text[i];  // keep the invalid byte
    } else {
      act::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    }
    i += width;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 1;
    const char32_t cp = act::DecodeRune(text, i, width);
    // An invalid byte is not a space, so it starts or extends a word.
    if (act::IsSpaceRune(cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace embedding
