// Go-compatible match iteration and replacement templates on top of RE2:
// the rules for empty matches next to other matches, and "$1", "${1}",
// "$name", "${name}" and "$$" in replacement texts (a name is the longest run
// of letters, digits and "_", so "$1x" names the group "1x"; an unknown or
// unmatched group expands to nothing).
//
// Thread-safety: reentrant; RE2 objects are safe to share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace agentic {

// Every non-overlapping match of `re` in `text`, as the group spans of each
// match (index 0: the whole match; an unmatched group has a null data()).
std::vector<std::vector<re2::StringPiece>> FindAll(const RE2& re, std::string_view text);

// `text` with every match of `re` replaced by the expanded `tmpl`.
std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view tmpl);

}  // namespace agentic
