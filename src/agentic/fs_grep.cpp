// fs_grep: the matching lines of one file with context, or the files of a
// directory tree that hold a matching line.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "act/gofmt.h"
#include "agentic/fs_internal.h"
#include "agentic/fs_tool.h"
#include "agentic/line_reader.h"
#include "pathguard/path_mapper.h"
#include "pathguard/pathguard.h"
#include "wild/matcher.h"

namespace agentic::fs {
namespace {

using Regexps = std::vector<std::unique_ptr<RE2>>;

act::Status compileAll(const std::vector<std::string>& sources, Regexps& out) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& source : sources) {
    auto re = std::make_unique<RE2>(source, options);
    if (!re->ok()) {
      return act::Fail(act::Error(
          fmt::format("invalid pattern {}: error parsing regexp: {}", act::Quote(source), re->error())));
    }
    out.push_back(std::move(re));
  }
  return {};
}

bool anyMatch(const Regexps& res, std::string_view line) {
  const re2::StringPiece piece(line.data(), line.size());
  for (const auto& re : res) {
    if (RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

act::Result<std::string> grepOne(const GrepArgs& a, const Regexps& patterns, const Regexps& exclude,
                                 std::int64_t limit) {
  if (patterns.empty() && exclude.empty()) return act::Fail(act::Error("at least one pattern is required"));
  std::vector<std::string> lines;
  std::vector<std::int64_t> selected;
  auto s = scan(a.path, [&](std::string_view line) {
    lines.emplace_back(line);
    if ((patterns.empty() || anyMatch(patterns, line)) && !anyMatch(exclude, line)) {
      selected.push_back(static_cast<std::int64_t>(lines.size()));
    }
    return true;
  });
  if (!s) return act::Fail(s.error());

  // The selected lines ascend, so each context range starts at or after the
  // previous one's start and the lines below `next` are already emitted: the
  // entries come out in line order, each once, and the work stays linear in
  // the lines emitted whatever `context` is (a huge one must neither
  // overflow nor walk every line once per selected line).
  const auto n = static_cast<std::int64_t>(lines.size());
  const std::int64_t context = a.context;
  nlohmann::json matches = nlohmann::json::array();
  bool truncated = false;
  std::int64_t next = 1;
  for (std::size_t i = 0; context >= 0 && i < selected.size() && !truncated; ++i) {
    const std::int64_t d = selected[i];
    const std::int64_t last = context > n - d ? n : d + context;
    for (std::int64_t l = std::max({next, d - context, std::int64_t{1}}); l <= last; ++l) {
      if (static_cast<std::int64_t>(matches.size()) == limit) {
        truncated = true;
        break;
      }
      matches.push_back(lineEntry(l, lines[static_cast<std::size_t>(l - 1)]));
    }
    next = std::max(next, last + 1);
  }
  nlohmann::json result{{"matches", matches.empty() ? nlohmann::json(nullptr) : std::move(matches)},
                        {"truncated", truncated}};
  return act::DumpJSON(result);
}

// One walk of the multi-file mode.
class Walker {
 public:
  Walker(const Regexps& patterns, std::vector<wild::Matcher>& globs, bool recursive)
      : patterns_(patterns), globs_(globs), recursive_(recursive) {
    RE2::Options options;
    options.set_log_errors(false);
    for (const auto& re : patterns) {
      const std::string& source = re->pattern();
      if (source.find("(?") != std::string::npos || source.find("\\A") != std::string::npos ||
          source.find("\\z") != std::string::npos) {
        prefilters_.clear();
        break;
      }
      dollar_ = dollar_ || source.find('$') != std::string::npos;
      auto pre = std::make_unique<RE2>("(?m)" + source, options);
      if (!pre->ok()) {
        prefilters_.clear();
        break;
      }
      prefilters_.push_back(std::move(pre));
    }
  }

  void walkRoot(const std::string& root) {
    // Opened beneath its allowed root; O_NOFOLLOW: a root that is itself a
    // link is not followed.
    auto fd = pathguard::OpenBeneath(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd) walkDir(UniqueFd(*fd), pathguard::CleanPath(root), 0);
  }

  std::vector<std::string> found;

 private:
  static std::string join(const std::string& dir, const std::string& name) {
    if (dir == ".") return name;
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
  }

  // Entries are opened relative to their directory's descriptor and never
  // through a link, so a tree changing during the walk cannot lead outside it.
  // Directories deeper than kMaxWalkDepth below the walk's root are not
  // entered: the walk holds one descriptor and one stack frame per level.
  void walkDir(const UniqueFd& fd, const std::string& shown, int depth) {
    std::vector<std::string> names;
    {
      DIR* dir = ::fdopendir(::dup(fd.get()));
      if (dir == nullptr) return;
      while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = join(shown, name);
      if (S_ISDIR(st.st_mode)) {
        if (recursive_ && depth < kMaxWalkDepth) {
          UniqueFd sub(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (sub.get() >= 0) walkDir(sub, path, depth + 1);
        }
        continue;
      }
      if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) continue;  // links, devices, big files
      if (!globs_.empty() &&
          std::none_of(globs_.begin(), globs_.end(), [&](wild::Matcher& m) { return m.Match(name); })) {
        continue;
      }
      if (searchFile(fd.get(), name, st.st_size)) found.push_back(path);
    }
  }

  // True when a line matches before any line with a NUL byte (or a line
  // over the length limit, or a read error).
  bool searchFile(int dir_fd, const std::string& name, off_t size) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    // Files are at most 10 MiB: read each whole, then look at it line by line.
    std::size_t have = 0;
    buffer_.resize(static_cast<std::size_t>(size) + 1);
    for (;;) {
      if (have == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      ssize_t n = ::read(fd.get(), buffer_.data() + have, buffer_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    const std::string_view text(buffer_.data(), have);
    if (!mayMatch(text)) return false;
    for (std::size_t start = 0; start < text.size();) {
      const auto nl = text.find('\n', start);
      const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(start, end - start);
      if (line.size() >= kMaxLineSize) return false;  // the line reader's limit
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (std::memchr(line.data(), '\0', line.size()) != nullptr) return false;
      if (anyMatch(patterns_, line)) return true;
      start = end + 1;
    }
    return false;
  }

  // A quick test of a whole file: false only when no line can match. Each
  // pattern runs once over the text in multi-line mode, where a match within
  // one line is found just as on the line alone. Patterns that would see the
  // text differently (text anchors, their own flags, "$" before a "\r\n"
  // line end) are not tried this way.
  bool mayMatch(std::string_view text) const {
    if (prefilters_.empty()) return true;
    if (dollar_ && std::memchr(text.data(), '\r', text.size()) != nullptr) return true;
    const re2::StringPiece piece(text.data(), text.size());
    for (const auto& re : prefilters_) {
      if (RE2::PartialMatch(piece, *re)) return true;
    }
    return false;
  }

  const Regexps& patterns_;
  std::vector<wild::Matcher>& globs_;
  bool recursive_;
  Regexps prefilters_;  // the patterns in multi-line mode; empty when not usable
  bool dollar_ = false;
  std::string buffer_;  // a file's text, reused for every file
};

act::Result<std::string> grepMany(const GrepArgs& a, const Regexps& patterns, std::int64_t limit) {
  if (patterns.empty()) return act::Fail(act::Error("at least one pattern is required"));
  std::vector<wild::Matcher> globs;
  for (const auto& g : a.glob) {
    auto m = wild::Compile(g, {wild::CaseInsensitive});
    if (!m) return act::Fail(act::Errorf("invalid glob pattern {}: {}", act::Quote(g), m.error()));
    globs.push_back(std::move(*m));
  }
  const std::string root = a.dir.empty() ? "." : a.dir;
  if (auto allowed = pathguard::Check(root); !allowed) return act::Fail(allowed.error());
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return act::Fail(
        act::Error(fmt::format("directory {}: stat {}: {}", act::Quote(root), root, pathguard::OsReason(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return act::Fail(act::Error(fmt::format("{} is not a directory", act::Quote(root))));

  Walker walker(patterns, globs, a.recursive);
  walker.walkRoot(root);
  bool truncated = false;
  if (static_cast<std::int64_t>(walker.found.size()) > limit) {
    walker.found.resize(static_cast<std::size_t>(limit));
    truncated = true;
  }
  nlohmann::json result{
      {"matches", walker.found.empty() ? nlohmann::json(nullptr) : nlohmann::json(walker.found)},
      {"truncated", truncated}};
  return act::DumpJSON(result);
}

}  // namespace

act::Result<std::string> grepFiles(const GrepArgs& a) {
  Regexps patterns, exclude;
  if (auto s = compileAll(a.patterns, patterns); !s) return act::Fail(s.error());
  if (auto s = compileAll(a.exclude, exclude); !s) return act::Fail(s.error());
  const std::int64_t limit = a.matches <= 0 ? kDefaultMatches : a.matches;
  if (!a.path.empty()) return grepOne(a, patterns, exclude, limit);
  return grepMany(a, patterns, limit);
}

namespace tool = openai::tool;

tool::Tool Grep() {
  return tool::New("fs_grep", "文本搜索工具，支持 RE2 语法的正则表达式")
      .Params(tool::String("path", {tool::Allow({""}), pathguard::Path({pathguard::IsFile})})
                  .Desc("文件路径（非空则进入单文件模式，必须存在）"),
              tool::Array("patterns", tool::String)
                  .Desc("匹配正则表达式列表，多个表达式之间为OR关系；空则匹配所有行（仅单文件模式）"),
              tool::Array("exclude", tool::String).Desc("排除正则表达式列表，行只要匹配任意一个则排除（仅单文件模式）"),
              tool::Int("context").Desc("匹配行上下各返回的行数（仅单文件模式）"),
              tool::String("dir", {pathguard::Path({pathguard::IsDir})}).Desc("搜索目录（仅多文件模式）"),
              tool::Array("glob", tool::String)
                  .Desc("文件名过滤通配符（仅匹配文件名，不匹配路径）如*.log，可指定多个（仅多文件模式）"),
              tool::Bool("recursive").Desc("是否递归搜索子目录（仅多文件模式）"),
              tool::Int("matches").Desc("最大匹配数（默认100）"))
      .Func([](const nlohmann::json& a) {
        GrepArgs args;
        args.path = tool::arg::String(a, "path");
        args.patterns = tool::arg::Strings(a, "patterns");
        args.exclude = tool::arg::Strings(a, "exclude");
        args.context = tool::arg::Int(a, "context");
        args.dir = tool::arg::String(a, "dir");
        args.glob = tool::arg::Strings(a, "glob");
        args.recursive = tool::arg::Bool(a, "recursive");
        args.matches = tool::arg::Int(a, "matches");
        return grepFiles(args);
      });
}

}  // namespace agentic::fs
