// File-name wildcard patterns: literal text, `*` (any run of characters) and
// `?` (one character), optionally without regard to letter case.
//
// Matching never backtracks: a literal run after `*` is bound to its last
// occurrence in the rest of the name, so `*.md` matches "a.md.md" and
// `*a*ab` does not match "aab". Two or more adjacent wildcards are refused.
//
// Thread-safety: Compile is reentrant. A Matcher keeps scratch state while it
// matches, so one Matcher serves one caller at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"

namespace wild {

enum class Option { CaseInsensitive };
inline constexpr Option CaseInsensitive = Option::CaseInsensitive;

// Folds a capital letter to its small form for the scripts the matcher knows
// (ASCII, Latin-1 and common Latin Extended capitals, Greek, Cyrillic,
// Armenian, fullwidth Latin). Folding goes one way only; others are unchanged.
char32_t Fold(char32_t cp);

class Matcher;

// Compiles `pattern`. An empty pattern matches every name.
// Errors: "bad pattern '<run>' for simple mode" for two adjacent wildcards,
// "bad pattern '<run>'" for three or more.
act::Result<Matcher> Compile(std::string_view pattern, std::initializer_list<Option> options = {});

class Matcher {
 public:
  // True when the whole name matches the pattern.
  bool Match(std::string_view name);

 private:
  friend act::Result<Matcher> Compile(std::string_view, std::initializer_list<Option>);

  struct rule {
    const char32_t* stop = nullptr;  // used by the extended syntax only; always null here
    std::string verb;                // wildcard text; empty for a literal run
    std::u32string subj;             // the literal run, folded when fold is set
    std::u32string ring;             // scratch window while searching, as long as subj
    std::size_t slen = 0;            // the literal run's length in UTF-8 bytes
  };

  bool findLast(rule& r, std::size_t& pos);

  std::string_view subj;                                  // the name, during Match
  std::vector<rule> rules;
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> catch_;  // matched ranges
  bool fold = false;
  bool extm = false;  // extended syntax; never set in this system
};

}  // namespace wild
