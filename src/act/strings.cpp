#include "act/strings.h"

#include "act/utf8.h"

namespace act {

std::string_view TrimSpace(std::string_view s) {
  // One forward pass: a white-space sequence can never be the tail of a
  // longer valid one, so the runes seen forward are the ones seen backward.
  std::size_t first = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 0;
    const char32_t r = DecodeRune(s, i, width);
    if (!IsSpaceRune(r)) {  // kRuneError (invalid UTF-8) included
      if (first == s.size()) first = i;
      end = i + width;
    }
    i += width;
  }
  return first < end ? s.substr(first, end - first) : std::string_view();
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace act
