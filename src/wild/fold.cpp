/*
 * Maps a code point to its lowercase form for case-insensitive matching. Contiguous capital blocks
 * are shifted by a fixed offset, and the scattered Latin and Greek capitals are looked up in a
 * table sorted when it is built. Any other code point is returned unchanged.
 */
#include "wild/matcher.h"

#include <algorithm>
#include <array>
#include <utility>

namespace wild {
namespace {

// Capitals outside the contiguous ranges, sorted by code point.
constexpr std::array<std::pair<char32_t, char32_t>, 68> kFoldTable = [] {
  std::array<std::pair<char32_t, char32_t>, 68> t = {{
      {U'À', U'à'}, {U'Á', U'á'}, {U'Â', U'â'}, {U'Ä', U'ä'}, {U'Å', U'å'}, {U'Æ', U'æ'},
      {U'Ç', U'ç'}, {U'È', U'è'}, {U'É', U'é'}, {U'Ê', U'ê'}, {U'Ë', U'ë'}, {U'Ì', U'ì'},
      {U'Í', U'í'}, {U'Î', U'î'}, {U'Ï', U'ï'}, {U'Ð', U'ð'}, {U'Ñ', U'ñ'}, {U'Ó', U'ó'},
      {U'Ô', U'ô'}, {U'Õ', U'õ'}, {U'Ö', U'ö'}, {U'Ø', U'ø'}, {U'Ù', U'ù'}, {U'Û', U'û'},
      {U'Ü', U'ü'}, {U'Ý', U'ý'}, {U'Þ', U'þ'}, {U'Œ', U'œ'}, {U'Ÿ', U'ÿ'}, {U'Ą', U'ą'},
      {U'Ć', U'ć'}, {U'Ę', U'ę'}, {U'Ł', U'ł'}, {U'Ń', U'ń'}, {U'Ś', U'ś'}, {U'Ź', U'ź'},
      {U'Ż', U'ż'}, {U'Č', U'č'}, {U'Ď', U'ď'}, {U'Ě', U'ě'}, {U'Ň', U'ň'}, {U'Ř', U'ř'},
      {U'Š', U'š'}, {U'Ť', U'ť'}, {U'Ů', U'ů'}, {U'Ĺ', U'ĺ'}, {U'Ľ', U'ľ'}, {U'Ŕ', U'ŕ'},
      {U'Ė', U'ė'}, {U'Į', U'į'}, {U'Ų', U'ų'}, {U'Ū', U'ū'}, {U'Ā', U'ā'}, {U'Ē', U'ē'},
      {U'Ī', U'ī'}, {U'Ō', U'ō'}, {U'Đ', U'đ'}, {U'Ă', U'ă'}, {U'Ș', U'ș'}, {U'Ț', U'ț'},
      {U'Ά', U'ά'}, {U'Έ', U'έ'}, {U'Ή', U'ή'}, {U'Ί', U'ί'}, {U'Ό', U'ό'}, {U'Ύ', U'ύ'},
      {U'Ώ', U'ώ'}, {U'İ', U'i'},
  }};
  // The table is sorted when it is built, so the entries may be listed in any order while the
  // binary search in Fold still finds them.
  std::sort(t.begin(), t.end());
  return t;
}();

}  // namespace

char32_t Fold(char32_t cp) {
  // ASCII folds only A to Z: for example 'Q' (0x51) plus 32 gives 'q' (0x71).
  if (cp < 0x80) return (cp >= U'A' && cp <= U'Z') ? cp + 32 : cp;
  if ((cp >= 0x0391 && cp <= 0x03A9) || (cp >= 0x0410 && cp <= 0x042F) || (cp >= 0xFF21 && cp <= 0xFF3A)) {
    return cp + 32;
  }
  // These capitals lie 48 code points below their lowercase forms, not 32.
  if (cp >= 0x0531 && cp <= 0x0556) return cp + 48;
  // Pairing cp with 0 makes lower_bound land on the entry whose first element is cp, if there is
  // one, since no second element is smaller than 0.
  auto it = std::lower_bound(kFoldTable.begin(), kFoldTable.end(), std::pair<char32_t, char32_t>{cp, 0});
  if (it != kFoldTable.end() && it->first == cp) return it->second;
  return cp;
}

}  // namespace wild
