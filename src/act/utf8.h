// UTF-8 decoding shared by the text tools and renderings.
#pragma once

#include <cstddef>
#include <string_view>

namespace act {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[i] (i < s.size()) and stores its byte length in
// `width`. Invalid or truncated UTF-8 (overlong forms, surrogates, values past
// U+10FFFF) reads as kRuneError with width 1, so callers always advance.
inline char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + len > s.size()) return kRuneError;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kRuneError;
  width = len;
  return cp;
}

}  // namespace act
