// fs_edit: line inserts and deletions, literal and regular-expression
// replacement. The whole file is rewritten through a temporary file beside it
// and a rename.
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include <re2/re2.h>

#include "act/gofmt.h"
#include "agentic/fs_internal.h"
#include "agentic/fs_tool.h"
#include "agentic/go_regexp.h"
#include "pathguard/pathguard.h"

namespace agentic::fs {
namespace {

act::Error Textf(std::string text) { return act::Error(std::move(text)); }

std::optional<act::Error> validateMode(const std::string& mode, std::string_view action) {
  if (mode.empty()) {
    return Textf(fmt::format(
        "missing required field \"mode\" for {} action. Allowed: \"once\" (replace first match, most common) | "
        "\"all\" (replace every match) | \"exact\" (require exactly one match, safest for refactoring)",
        action));
  }
  if (mode != "once" && mode != "all" && mode != "exact") {
    return Textf(fmt::format("invalid mode {} for {} action. Allowed: \"once\" | \"all\" | \"exact\"", act::Quote(mode),
                             action));
  }
  return std::nullopt;
}

// Checks the arguments before the file is read; compiles the expression.
std::optional<act::Error> validate(const EditArgs& a, std::unique_ptr<RE2>& rx) {
  if (a.action == "insert") {
    if (a.line < 0) return Textf("line must be >= 0");
    if (a.text.empty()) return Textf("text is required for insert action");
    return std::nullopt;
  }
  if (a.action == "modify") {
    if (a.line < 1) return Textf("line must be >= 1 for modify action");
    if (a.count < 1) return Textf("count must be > 0 for modify action");
    return std::nullopt;
  }
  if (a.action == "replace_regex") {
    if (a.regex.empty()) return Textf("missing required field \"regex\" for replace_regex action");
    RE2::Options options;
    options.set_log_errors(false);
    rx = std::make_unique<RE2>(a.regex, options);
    if (!rx->ok()) {
      return Textf(fmt::format(
          "invalid regex {}: error parsing regexp: {}. Hint: if you want literal text replacement (no regex "
          "metacharacters), use action=\"replace_literal\" instead",
          act::Quote(a.regex), rx->error()));
    }
    if (a.subst.empty()) return Textf("missing required field \"subst\" for replace_regex action");
    return validateMode(a.mode, a.action);
  }
  if (a.action == "replace_literal") {
    if (a.find.empty()) return Textf("missing required field \"find\" for replace_literal action");
    if (a.subst.empty()) return Textf("missing required field \"subst\" for replace_literal action");
    return validateMode(a.mode, a.action);
  }
  return Textf(fmt::format(
      "invalid action {}. Allowed: \"insert\" | \"modify\" | \"replace_literal\" | \"replace_regex\"",
      act::Quote(a.action)));
}

// Writes the lines to "<path>.tmp" (mode 600) and renames it onto the target.
act::Status save(const EditArgs& a, const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  const std::string tmp = a.path + ".tmp";
  // The temporary file is made in the directory of `path`, which is not an
  // argument of its own: that directory must not lead out of the roots.
  if (auto allowed = pathguard::Check(parentDir(a.path)); !allowed) return allowed;
  // A file (or link) left under the temporary name is replaced, never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return act::Fail(Textf(fmt::format("failed to write file: {}", pathguard::OsReason(errno))));
  }
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return act::Fail(Textf(fmt::format("failed to write file: {}", pathguard::OsReason(errno))));
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return act::Fail(Textf(fmt::format("failed to write file: {}", pathguard::OsReason(err))));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  const std::string& target = a.output.empty() ? a.path : a.output;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return act::Fail(Textf(fmt::format("failed to rename file: {}", pathguard::OsReason(err))));
  }
  return {};
}

std::size_t countLiteral(std::string_view line, std::string_view find) {
  std::size_t n = 0;
  for (auto at = line.find(find); at != std::string_view::npos; at = line.find(find, at + find.size())) ++n;
  return n;
}

std::string replaceLiteral(std::string_view line, std::string_view find, std::string_view subst, bool all) {
  std::string out;
  std::size_t from = 0;
  for (auto at = line.find(find); at != std::string_view::npos; at = line.find(find, from)) {
    out.append(line.substr(from, at - from));
    out.append(subst);
    from = at + find.size();
    if (!all) break;
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace

act::Result<std::string> editFile(const EditArgs& a) {
  std::unique_ptr<RE2> rx;
  if (auto err = validate(a, rx)) return act::Fail(*err);

  std::vector<std::string> lines;
  if (auto s = scan(a.path, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      });
      !s) {
    return act::Fail(s.error());
  }
  const auto n = static_cast<std::int64_t>(lines.size());
  std::string result;

  if (a.action == "insert") {
    const std::int64_t at = std::min(a.line, n);
    lines.insert(lines.begin() + at, a.text.begin(), a.text.end());
    result = fmt::format("Inserted {} lines after line {}", a.text.size(), at);
  } else if (a.action == "modify") {
    if (a.line > n) return act::Fail(Textf(fmt::format("line {} out of range (file has {} lines)", a.line, n)));
    const std::int64_t count = std::min(a.count, n - a.line + 1);
    auto first = lines.begin() + (a.line - 1);
    lines.erase(first, first + count);
    lines.insert(lines.begin() + (a.line - 1), a.text.begin(), a.text.end());
    result = fmt::format("Deleted {} lines from line {}", count, a.line);
    if (!a.text.empty()) result += fmt::format(", inserted {} lines", a.text.size());
  } else if (a.action == "replace_regex") {
    std::size_t counter = 0;
    for (auto& line : lines) {
      auto matches = FindAll(*rx, line);
      if (matches.empty()) continue;
      if (a.mode == "once") {
        const auto& m = matches.front()[0];
        const auto begin = static_cast<std::size_t>(m.data() - line.data());
        std::string replaced = line.substr(0, begin) + ReplaceAll(*rx, std::string_view(m.data(), m.size()), a.subst) +
                               line.substr(begin + m.size());
        line = std::move(replaced);
        counter = 1;
        break;
      }
      if (a.mode == "exact") {
        if (counter > 0 || matches.size() > 1) return act::Fail(Textf("regex matched more than one time"));
        line = ReplaceAll(*rx, line, a.subst);
        counter = 1;
      } else {
        line = ReplaceAll(*rx, line, a.subst);
        counter += matches.size();
      }
    }
    if (a.mode == "exact" && counter == 0) return act::Fail(Textf("regex did not match"));
    result = fmt::format("Replaced {} match(es)", counter);
  } else {  // replace_literal
    std::size_t counter = 0;
    for (auto& line : lines) {
      const std::size_t found = countLiteral(line, a.find);
      if (found == 0) continue;
      if (a.mode == "once") {
        line = replaceLiteral(line, a.find, a.subst, false);
        counter = 1;
        break;
      }
      if (a.mode == "exact") {
        if (counter > 0 || found > 1) return act::Fail(Textf("find string matched more than one time"));
        line = replaceLiteral(line, a.find, a.subst, false);
        counter = 1;
      } else {
        line = replaceLiteral(line, a.find, a.subst, true);
        counter += found;
      }
    }
    if (a.mode == "exact" && counter == 0) return act::Fail(Textf("find string did not match"));
    result = fmt::format("Replaced {} match(es)", counter);
  }

  if (auto s = save(a, lines); !s) return act::Fail(s.error());
  return result;
}

}  // namespace agentic::fs
