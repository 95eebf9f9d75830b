// White-space trims. Two on purpose: TrimSpace knows Unicode white space
// (the ideographic space U+3000 that Chinese text carries, no-break spaces,
// NEL...), TrimASCIISpace only " \t\r\n\v\f" — for wire and file texts whose
// other characters are content.
#pragma once

#include <string_view>

namespace act {

// `s` without leading and trailing Unicode white space (act::IsSpaceRune);
// invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing " \t\r\n\v\f".
std::string_view TrimASCIISpace(std::string_view s);

}  // namespace act
