/*
 * Compiles a pattern of '*' and '?' wildcards into alternating literal and wildcard rules, then
 * matches names against it. Each wildcard records the byte range of the name it covered. Compile
 * folds literals when CaseInsensitive is given and sizes the per-rule buffers and the capture
 * array. Match reuses that state on each call, so one Matcher must not run two matches at once.
 */
#include "wild/matcher.h"

#include "act/utf8.h"

#include <algorithm>

#include <fmt/format.h>

namespace wild {
namespace {

constexpr char32_t kBad = 0xFFFD;

// Reads the code point at s[i]; invalid UTF-8 reads as U+FFFD of width 1.
char32_t Decode(std::string_view s, std::size_t i, std::size_t& width) { return act::DecodeRune(s, i, width); }

std::size_t EncodedLength(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

}  // namespace

// Returns a Matcher or an error. Each rule holds either a run of literal code points (subj) or a
// run of wildcard characters (verb), never both.
act::Result<Matcher> Compile(std::string_view pattern, std::initializer_list<Option> options) {
  Matcher m;
  for (Option o : options) {
    if (o == Option::CaseInsensitive) m.fold = true;
  }
  Matcher::rule current;
  auto close = [&] {
    m.rules.push_back(std::move(current));
    current = Matcher::rule{};
  };
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t width = 0;
    char32_t cp = Decode(pattern, i, width);
    i += width;
    // A change between wildcard and literal ends the current rule, so "a*b" gives three rules:
    // "a", "*", "b".
    if (cp == U'*' || cp == U'?') {
      if (!current.subj.empty()) close();
      current.verb.push_back(static_cast<char>(cp));
    } else {
      if (!current.verb.empty()) close();
      current.subj.push_back(m.fold ? Fold(cp) : cp);
    }
  }
  if (!current.verb.empty() || !current.subj.empty()) close();

  // slen is the literal's length in UTF-8 bytes, and ring holds one slot per code point. Wildcard
  // runs of two or more characters, such as "**" or "*?", are refused.
  for (auto& r : m.rules) {
    if (r.verb.empty()) {
      for (char32_t cp : r.subj) r.slen += EncodedLength(cp);
      r.ring.assign(r.subj.size(), 0);
    } else if (r.verb.size() == 2) {
      return act::Fail(act::Error(fmt::format("bad pattern '{}' for simple mode", r.verb)));
    } else if (r.verb.size() > 2) {
      return act::Fail(act::Error(fmt::format("bad pattern '{}'", r.verb)));
    }
  }
  // Slot 0 is the whole name; slots 1 to N are the wildcard rules in pattern order. All slots
  // start as -1 to mean unset.
  m.catch_.assign(1 + std::count_if(m.rules.begin(), m.rules.end(), [](const auto& r) { return !r.verb.empty(); }),
                  {-1, -1});
  return m;
}

// Binds the literal run `r` to the occurrence that ends furthest to the right
// in subj[pos:], scanning up to the end or the first invalid character. The
// last `n` code points sit in r.ring as a circular window.
bool Matcher::findLast(rule& r, std::size_t& pos) {
  // n is at least 1, because only rules with a non-empty subj reach here.
  const std::size_t n = r.subj.size();
  std::size_t filled = 0, head = 0, best_end = 0;
  bool found = false;
  for (std::size_t i = pos; i < subj.size();) {
    std::size_t width = 0;
    char32_t cp = Decode(subj, i, width);
    if (cp == kBad) break;
    i += width;
    // The window is compared from head, its oldest slot, so each comparison checks the last n code
    // points read, in reading order.
    r.ring[head] = fold ? Fold(cp) : cp;
    head = (head + 1) % n;
    if (filled < n) ++filled;
    if (filled < n) continue;
    bool equal = true;
    for (std::size_t k = 0; k < n && equal; ++k) equal = r.ring[(head + k) % n] == r.subj[k];
    if (equal) {
      found = true;
      best_end = i;
    }
  }
  if (found) pos = best_end;
  return found;
}

// With no rules (an empty pattern) every name matches. On a failed match all capture slots are
// reset to -1.
bool Matcher::Match(std::string_view name) {
  subj = name;
  const auto fail = [&] {
    for (auto& c : catch_) c = {-1, -1};
    return false;
  };
  if (rules.empty()) {
    catch_[0] = {0, static_cast<std::ptrdiff_t>(name.size())};
    return true;
  }
  std::size_t pos = 0;
  bool anchored = true;
  std::size_t wildcard = 0;  // index into catch_ of the next wildcard range
  std::ptrdiff_t open_star = -1;
  for (std::size_t k = 0; k < rules.size(); ++k) {
    rule& r = rules[k];
    const bool last = k + 1 == rules.size();
    if (r.verb == "?") {
      if (pos == name.size()) return last ? true : fail();
      std::size_t width = 0;
      if (Decode(name, pos, width) == kBad) return fail();
      catch_[++wildcard] = {static_cast<std::ptrdiff_t>(pos), static_cast<std::ptrdiff_t>(pos + width)};
      pos += width;
      anchored = true;
    } else if (r.verb == "*") {
      if (pos == name.size()) return last ? true : fail();
      // The star first claims everything up to the end of the name. A later literal shortens the
      // range to stop where that literal begins.
      open_star = static_cast<std::ptrdiff_t>(++wildcard);
      catch_[wildcard] = {static_cast<std::ptrdiff_t>(pos), static_cast<std::ptrdiff_t>(name.size())};
      anchored = false;
    } else if (anchored) {
      for (char32_t want : r.subj) {
        if (pos >= name.size()) return fail();
        std::size_t width = 0;
        char32_t cp = Decode(name, pos, width);
        if (cp == kBad || (fold ? Fold(cp) : cp) != want) return fail();
        pos += width;
      }
    } else {
      // Example: "a*b" on "axbyb". After "a", pos is 1 and the star claims [1,5). findLast binds
      // "b" to the occurrence ending at 5, and the star becomes [1,4).
      if (!findLast(r, pos)) return fail();
      if (open_star >= 0) catch_[open_star].second = static_cast<std::ptrdiff_t>(pos - r.slen);
      open_star = -1;
    }
  }
  // Anything left after the last rule fails the match unless that rule is '*'.
  if (pos != name.size() && rules.back().verb != "*") return fail();
  catch_[0] = {0, static_cast<std::ptrdiff_t>(name.size())};
  return true;
}

}  // namespace wild
