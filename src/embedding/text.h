// Unicode-aware lower-casing and white-space splitting for the keyword score.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace embedding {

// Every letter mapped to its lower case (full Unicode, not only ASCII);
// invalid UTF-8 bytes are kept as they are.
std::string ToLower(std::string_view text);

// The words of `text` parted by runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace embedding
