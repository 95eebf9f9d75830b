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
#include "pathguard/path_mapper.h"
#include "pathguard/pathguard.h"

namespace agentic::fs {
namespace {

// Wraps a ready-made message as an act::Error so the checks below can return it directly.
act::Error Textf(std::string text) { return act::Error(std::move(text)); }

// Returns nullopt when the mode is usable. An empty mode gets a longer message that explains each
// allowed value, while an unknown mode gets only the short list.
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
    // A line of 0 is allowed for insert and means before the first line. Larger values are clamped
    // to the file's length later, in editFile.
    if (a.line < 0) return Textf("line must be >= 0");
    if (a.text.empty()) return Textf("text is required for insert action");
    return std::nullopt;
  }
  if (a.action == "modify") {
    if (a.line < 1) return Textf("line must be >= 1 for modify action");
    // Modify accepts an empty text, which makes it a pure deletion, so only line and count are
    // checked here.
    if (a.count < 1) return Textf("count must be > 0 for modify action");
    return std::nullopt;
  }
  if (a.action == "replace_regex") {
    if (a.regex.empty()) return Textf("missing required field \"regex\" for replace_regex action");
    RE2::Options options;
    options.set_log_errors(false);
    // The compiled expression is handed back through `rx` so that editFile matches with the same
    // object. It is compiled before `subst` is checked, so a bad pattern is reported before a
    // missing substitution.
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

// Trailing slashes are dropped before the last component is taken, but a lone "/" keeps its one
// byte. For example, "a/b/" gives "b", "file" gives "file" and "/" gives "/".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A directory of the tree opened beneath its root, for the rename.
act::Result<UniqueFd> openDir(const std::string& dir) {
  auto fd = pathguard::OpenBeneath(dir, O_PATH | O_DIRECTORY, 0, true);
  if (!fd) {
    // An error that carries no errno is passed on unchanged. An OS failure is reported as a write
    // failure instead.
    if (pathguard::ErrnoOf(fd.error()) == 0) return act::Fail(fd.error());
    return act::Fail(Textf(fmt::format("failed to write file: {}", fd.error().text())));
  }
  return UniqueFd(*fd);
}

// Writes the lines to "<path>.tmp" (mode 600) and renames it onto the target.
// Both directories are opened beneath their root and every name is used
// relative to them, so a link swapped in cannot move the write elsewhere.
act::Status save(const EditArgs& a, const std::vector<std::string>& lines) {
  // Each line is given a terminating newline, so the saved file always ends with one. An empty
  // line vector produces an empty file.
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  const std::string& target = a.output.empty() ? a.path : a.output;
  // The temporary file is created in the directory of the source path. When `output` names another
  // directory, the rename moves it from this directory to the target's directory.
  auto dir = openDir(parentDir(a.path));
  if (!dir) return act::Fail(dir.error());
  auto target_dir = openDir(parentDir(target));
  if (!target_dir) return act::Fail(target_dir.error());
  // The temporary name comes from the source file even when the result goes to `output`.
  const std::string tmp = baseName(a.path) + ".tmp";
  const std::string target_name = baseName(target);
  // The write permission is checked on the target name within its opened directory, the same
  // descriptor and name the rename uses.
  if (auto allowed = pathguard::CheckWritableAt(target_dir->get(), target_name, target); !allowed) return allowed;
  // A file (or link) left under the temporary name is replaced, never followed.
  if (::unlinkat(dir->get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return act::Fail(Textf(fmt::format("failed to write file: {}", pathguard::OsReason(errno))));
  }
  {
    // The O_EXCL and O_NOFOLLOW flags make creation fail if any entry reappeared under the
    // temporary name after the unlink above.
    UniqueFd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return act::Fail(Textf(fmt::format("failed to write file: {}", pathguard::OsReason(errno))));
    std::string_view rest = content;
    while (!rest.empty()) {
      // Short writes are resumed from where they stopped, and a write interrupted by a signal is
      // retried.
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlinkat(dir->get(), tmp.c_str(), 0);
        return act::Fail(Textf(fmt::format("failed to write file: {}", pathguard::OsReason(err))));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The rename puts the complete new content in place in one step. Until then the target keeps its
  // old content.
  if (::renameat(dir->get(), tmp.c_str(), target_dir->get(), target_name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return act::Fail(Textf(fmt::format("failed to rename file: {}", pathguard::OsReason(err))));
  }
  return {};
}

// Counts non-overlapping occurrences, so "aaa" with "aa" gives 1. `find` must be non-empty, which
// validate ensures for replace_literal.
std::size_t countLiteral(std::string_view line, std::string_view find) {
  std::size_t n = 0;
  for (auto at = line.find(find); at != std::string_view::npos; at = line.find(find, at + find.size())) ++n;
  return n;
}

// Copies the text between matches and puts `subst` in place of each one; with `all` false only the
// first is replaced. For example, "a.b.c" with "." and "-" gives "a-b.c", or "a-b-c" when `all` is
// true.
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
  // The order of steps is validate the arguments, then check that the target is writable, then
  // read the file. A bad request therefore fails without touching the disk.
  if (auto err = validate(a, rx)) return act::Fail(*err);
  // The sources and the database are read, never rewritten.
  if (auto allowed = pathguard::CheckWritable(a.output.empty() ? a.path : a.output); !allowed) {
    return act::Fail(allowed.error());
  }

  std::vector<std::string> lines;
  // The callback returns true so that scan goes on through every line. The whole file is held in
  // memory.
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
    // The new text goes in where the deleted block started, so modify with text works as a
    // replacement of lines.
    lines.insert(lines.begin() + (a.line - 1), a.text.begin(), a.text.end());
    result = fmt::format("Deleted {} lines from line {}", count, a.line);
    if (!a.text.empty()) result += fmt::format(", inserted {} lines", a.text.size());
  } else if (a.action == "replace_regex") {
    std::size_t counter = 0;
    for (auto& line : lines) {
      auto matches = FindAll(*rx, line);
      if (matches.empty()) continue;
      // In once mode only the first match in the first matching line is rewritten, and the loop
      // stops there. ReplaceAll runs on that matched text alone so that "$1"-style references in
      // `subst` expand, and the result is spliced back between the untouched prefix and suffix.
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
        // Exact mode fails as soon as a second line matches or one line holds more than one match.
        // Because it returns before save, the file is left unchanged.
        if (counter > 0 || matches.size() > 1) return act::Fail(Textf("regex matched more than one time"));
        line = ReplaceAll(*rx, line, a.subst);
        counter = 1;
      } else {
        line = ReplaceAll(*rx, line, a.subst);
        // All mode rewrites every match in every line and counts each one, so the report gives the
        // total number of matches.
        counter += matches.size();
      }
    }
    // Once and all modes report "Replaced 0 match(es)" when nothing matched and still rewrite the
    // file. Exact mode treats no match as an error.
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
        // This mirrors the regex branch. It counts with countLiteral first so that exact mode can
        // reject a line holding two occurrences before changing anything.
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

  // The file is written only after every edit has succeeded in memory. Any earlier failure leaves
  // it unchanged.
  if (auto s = save(a, lines); !s) return act::Fail(s.error());
  return result;
}

namespace tool = openai::tool;

tool::Tool Edit() {
  // Declares the tool's name, its description and the JSON parameter schema. The path parameter is
  // validated as an existing file, and output accepts either the empty string or a path.
  return tool::New("fs_edit", "编辑文件内容，支持插入行、删除/替换行、字面量替换、正则替换")
      .Params(
          tool::String("path", {pathguard::Path({pathguard::IsFile})}).Desc("文件路径").Required(),
          tool::String("action")
              .Enum("insert", "modify", "replace_literal", "replace_regex")
              .Desc("操作类型：insert（插入行）、modify（删除/替换行）、replace_literal（字面量替换，不解析任何元字符，**常用、"
                    "首选**）、replace_regex（正则替换，仅当确实需要模式匹配/捕获组时使用）")
              .Required(),
          tool::Int("line").Desc("行号（第一行为1)； insert时表示在该行后插入（0表示第1行之前）；modify时表示自该行起删除"),
          tool::Array("text", tool::String)
              .Desc("要操作的文本行（数组，每个元素一行，必须是合法的JSON字符串数组，如[\"line1\",\"line2\"]）；insert时："
                    "要插入的行；modify时：删除后在此位置插入的行（可为空表示纯删除）"),
          tool::Int("count").Desc("删除的行数（必须大于0）"),
          tool::String("find").Desc(
              "要查找的字面文本（replace_literal用）。不解析任何元字符，所见即所得；含 . * ? ( ) [ ] | \\ "
              "等字符也按字面处理"),
          tool::String("regex").Desc(
              "正则表达式（replace_regex用），使用 RE2 语法；不支持 PCRE 特性，如前瞻 (?=...)、后顾 (?<=...) 和反向引用 \\1"),
          tool::String("subst").Desc("替换内容；replace_regex 时支持 $1 $2 等捕获组引用，replace_literal 时按字面处理"),
          tool::String("mode")
              .Enum("once", "all", "exact")
              .Desc("替换模式（replace_literal/replace_regex 必填）：once（替换首个匹配，最常用，适合改示例/注释）、all（替换"
                    "全部匹配，适合批量改名/格式化）、exact（必须恰好一个匹配，否则报错，**重构/修bug首选，最安全**）"),
          tool::String("output", {tool::Allow({""}), pathguard::Path()})
              .Desc("输出到新文件，不修改原文件（如新文件已存在将覆盖）"))
      .Func([](const nlohmann::json& a) {
        // Every field is read whatever the action is. Deciding which fields matter is left to
        // validate.
        EditArgs args;
        args.path = tool::arg::String(a, "path");
        args.action = tool::arg::String(a, "action");
        args.line = tool::arg::Int(a, "line");
        args.text = tool::arg::Strings(a, "text");
        args.count = tool::arg::Int(a, "count");
        args.regex = tool::arg::String(a, "regex");
        args.find = tool::arg::String(a, "find");
        args.subst = tool::arg::String(a, "subst");
        args.mode = tool::arg::String(a, "mode");
        args.output = tool::arg::String(a, "output");
        return editFile(args);
      });
}

}  // namespace agentic::fs
