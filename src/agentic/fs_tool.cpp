/*
 * Implements the bodies of the file tools and the helpers they share. openForReading opens a path
 * beneath its allowed root and accepts only a regular file within the size limit. LineReader then
 * feeds its lines either to scan, which walks them through a callback, or to readFile, which
 * returns one page of them as JSON. writeFile checks the guard's writable set, creates missing
 * parent directories, and opens the file without truncating it; it truncates and writes only after
 * the opened file is confirmed to be regular. Read and Write wrap these bodies as model tools
 * whose lambdas unpack the JSON arguments.
 */
#include "agentic/fs_tool.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "act/gofmt.h"
#include "agentic/fs_internal.h"
#include "agentic/line_reader.h"
#include "pathguard/path_mapper.h"
#include "pathguard/pathguard.h"

namespace agentic::fs {

act::Result<UniqueFd> openForReading(std::string_view path) {
  auto opened = pathguard::OpenBeneath(path, O_RDONLY | O_NONBLOCK);  // never wait on a FIFO
  if (!opened) {
    // A failure with no OS error number behind it is passed up exactly as the guard reported it. A
    // missing file or directory is worded like a failed stat, so it reads the same as the fstat
    // failure below.
    const int err = pathguard::ErrnoOf(opened.error());
    if (err == 0) return act::Fail(opened.error());
    if (err == ENOENT || err == ENOTDIR) {
      return act::Fail(act::Error(fmt::format("file {}: stat {}: {}", act::Quote(path), path, pathguard::OsReason(err))));
    }
    return act::Fail(act::Error(fmt::format("failed to open file {}: {}", act::Quote(path), pathguard::OsReason(err))));
  }
  // From here on, UniqueFd closes the descriptor on every early return.
  UniqueFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return act::Fail(act::Error(fmt::format("file {}: stat {}: {}", act::Quote(path), path, pathguard::OsReason(errno))));
  }
  if (!S_ISREG(st.st_mode)) {  // a FIFO or device swapped in after the check
    return act::Fail(act::Error(fmt::format("path {} is not a regular file", act::Quote(path))));
  }
  // The size comes from fstat on the opened descriptor, so it describes the file that will
  // actually be read. A file of exactly kMaxFileSize bytes is accepted.
  if (st.st_size > kMaxFileSize) {
    return act::Fail(act::Error(fmt::format("file {} is too large (over {} bytes)", act::Quote(path), kMaxFileSize)));
  }
  return fd;
}

// The slash is kept in the substring so that "/x" yields the cleaned form of "/" rather than an
// empty string. "a/b/c.txt" yields the cleaned "a/b/", and a bare name such as "c.txt" yields ".".
std::string parentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return pathguard::CleanPath(path.substr(0, slash + 1));
}

nlohmann::json lineEntry(std::int64_t line, std::string_view text) {
  return nlohmann::json{{"line", line}, {"text", std::string(text)}};
}

act::Status scan(std::string_view path, const std::function<bool(std::string_view)>& line) {
  auto fd = openForReading(path);
  if (!fd) return act::Fail(fd.error());
  std::string buffer;
  // The buffer is owned here and lent to the reader for the whole walk.
  LineReader reader(fd->get(), path, buffer);
  std::string_view raw;
  while (reader.Next(raw)) {
    std::string_view text = TrimRight(raw);
    if (text.find('\0') != std::string_view::npos) {
      return act::Fail(act::Error(fmt::format("file {} is binary", act::Quote(path))));
    }
    // A false return ends the walk without an error. The read error check below still runs
    // afterwards.
    if (!line(text)) break;
  }
  if (reader.error()) return act::Fail(act::Errorf("failed to read file: {}", *reader.error()));
  return {};
}

act::Result<std::string> readFile(const ReadArgs& args) {
  auto fd = openForReading(args.path);
  if (!fd) return act::Fail(fd.error());
  // Values of zero or below select the defaults: start_line 0 becomes 1 and line_count 0 becomes
  // 500. A line_count of 5000 is cut to 1000.
  const std::int64_t first = args.start_line <= 0 ? 1 : args.start_line;
  const std::int64_t most =
      args.line_count <= 0 ? kDefaultLineCount : std::min<std::int64_t>(args.line_count, kMaxLineCount);

  nlohmann::json contents = nlohmann::json::array();
  bool more = false;
  std::string buffer;
  LineReader reader(fd->get(), args.path, buffer);
  std::string_view raw;
  for (std::int64_t n = 1; reader.Next(raw); ++n) {
    if (n < first) continue;
    if (static_cast<std::int64_t>(contents.size()) == most) {
      more = true;
      break;
    }
    contents.push_back(lineEntry(n, TrimRight(raw)));
  }
  if (reader.error()) return act::Fail(act::Errorf("failed to read file: {}", *reader.error()));
  // An empty listing, from an empty file or a start past the end, is sent as null rather than as
  // an empty array.
  nlohmann::json result{{"contents", contents.empty() ? nlohmann::json(nullptr) : std::move(contents)},
                        {"more_lines", more}};
  return act::DumpJSON(result);
}

act::Result<std::string> writeFile(const WriteArgs& args) {
  const std::string path = args.path;
  // The guard's writable check comes before any stat, so a refused path is rejected before
  // anything about its existence is learned.
  if (auto allowed = pathguard::CheckWritable(path); !allowed) return act::Fail(allowed.error());
  struct stat st {};
  // Any stat failure other than ENOENT, such as EACCES, counts as the file existing. That path
  // then meets the overwrite refusal and skips directory creation.
  const bool exists = ::stat(path.c_str(), &st) == 0 || errno != ENOENT;

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (args.append) {
    flags |= O_APPEND;
  } else {
    // Append mode skips this check, so an existing file can be appended to without `overwrite`.
    if (exists && !args.overwrite) {
      return act::Fail(act::Error(fmt::format("cannot overwrite existing file {}", act::Quote(path))));
    }
  }
  if (!exists) {
    // Parent directories are created only for an absent file, with mode 0700.
    if (int err = act::MakeDirsErrno(parentDir(path), 0700); err != 0) {
      return act::Fail(
          act::Error(fmt::format("failed to create directory for {}: {}", act::Quote(path), pathguard::OsReason(err))));
    }
  }
  // Opened without blocking (a FIFO without a reader fails at once) and
  // without truncating: the file is judged before anything changes.
  auto opened = pathguard::OpenBeneath(path, flags | O_NONBLOCK, 0600, true);
  // A non-blocking write-only open of a FIFO with no reader fails with ENXIO, and opening a
  // directory for writing fails with EISDIR. Both are reported as not a regular file.
  if (!opened) {
    const int err = pathguard::ErrnoOf(opened.error());
    if (err == 0) return act::Fail(opened.error());
    if (err == ENXIO || err == EISDIR) {
      return act::Fail(act::Error(fmt::format("path {} is not a regular file", act::Quote(path))));
    }
    return act::Fail(act::Error(fmt::format("failed to open file {}: {}", act::Quote(path), pathguard::OsReason(err))));
  }
  UniqueFd fd(*opened);
  // This catches a FIFO that did have a reader, as well as devices.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return act::Fail(act::Error(fmt::format("path {} is not a regular file", act::Quote(path))));
  }
  // Blocking mode is restored so that the writes below wait instead of failing with EAGAIN. If
  // F_GETFL fails, the flags are left as they were.
  const int blocking = ::fcntl(fd.get(), F_GETFL);
  if (blocking >= 0) ::fcntl(fd.get(), F_SETFL, blocking & ~O_NONBLOCK);
  // In append mode the old content stays, and O_APPEND places every write at the end.
  if (!args.append && ::ftruncate(fd.get(), 0) != 0) {
    return act::Fail(act::Error(
        fmt::format("failed to write to file {}: truncate {}: {}", act::Quote(path), path, pathguard::OsReason(errno))));
  }
  std::string_view rest = args.content;
  // write may accept fewer bytes than asked. The loop advances past what was written and retries
  // after EINTR. Empty content writes nothing, leaving the file created or truncated but empty.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return act::Fail(act::Error(
          fmt::format("failed to write to file {}: write {}: {}", act::Quote(path), path, pathguard::OsReason(errno))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::string("ok");
}

namespace tool = openai::tool;

tool::Tool Read() {
  return tool::New("fs_read", "按行读取文件内容")
      .Params(tool::String("path", {pathguard::Path({pathguard::IsFile})}).Desc("文件路径（必须存在）").Required(),
              tool::Int("start_line").Desc("起始行号（第一行是1）"),
              tool::Int("line_count").Desc(fmt::format("最多读取行数（1~{}，默认{}）", kMaxLineCount, kDefaultLineCount)))
      .Func([](const nlohmann::json& a) {
        // start_line and line_count pass through as given; readFile maps values of zero or below
        // to its defaults.
        return readFile({tool::arg::String(a, "path"), tool::arg::Int(a, "start_line"), tool::arg::Int(a, "line_count")});
      });
}

tool::Tool Write() {
  return tool::New("fs_write", "写入文件内容（自动创建父目录）")
      .Params(tool::String("path", {pathguard::Path()}).Desc("文件路径").Required(),
              tool::String("content").Desc("写入的内容").Required(),
              tool::Bool("append").Desc("是否追加模式，默认 false"),
              tool::Bool("overwrite").Desc("是否允许覆盖已存在的文件，默认 false"))
      .Func([](const nlohmann::json& a) {
        return writeFile({tool::arg::String(a, "path"), tool::arg::String(a, "content"), tool::arg::Bool(a, "append"),
                          tool::arg::Bool(a, "overwrite")});
      });
}

// The order here is the order the agent offers the tools in.
std::vector<tool::Tool> All() { return {Read(), Write(), Grep(), Edit()}; }

}  // namespace agentic::fs
