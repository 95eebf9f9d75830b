/*
 * Keeps each conversation's messages in its own JSON Lines file under a root directory. Folder
 * makes the root absolute and creates it. Bind checks the path segments, creates the parent
 * directories and the file, and records its path. Load, Append and Replace then work only on that
 * recorded path. Every system failure goes through SysError, so each error names the operation,
 * the path and the system's message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "act/file.h"
#include "act/fd.h"
#include "act/gofmt.h"
#include "act/strings.h"
#include "openai/history/history.h"

namespace openai::history {
namespace {

namespace fs = std::filesystem;

// ENOENT and EPERM/EACCES get act codes, so a caller can tell a missing path or a permission
// failure apart by code instead of by text; any other errno yields an error without a code.
act::Error SysError(std::string_view op, const fs::path& path, int err) {
  act::Error e(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
  if (err == ENOENT) return std::move(e).WithCode(std::string(act::kNotExist));
  if (err == EACCES || err == EPERM) return std::move(e).WithCode(std::string(act::kPermission));
  return e;
}

// mkdir -p with mode 0755 (subject to the umask).
act::Status MakeDirs(const fs::path& dir) {
  std::string failed;
  // `failed` receives the path where creation stopped, which may be an ancestor of dir; the error
  // names that path.
  const int err = act::MakeDirsErrno(dir.string(), 0755, &failed);
  // An ENOTDIR reported at dir itself gets a plain "not a directory" message with no act code.
  if (err == ENOTDIR && failed == dir.string()) {
    return act::Fail(act::Error(fmt::format("mkdir {}: not a directory", dir.string())));
  }
  if (err != 0) return act::Fail(SysError("mkdir", failed, err));
  return {};
}

act::Result<act::UniqueFd> Open(const fs::path& path, int flags, mode_t mode) {
  // O_CLOEXEC is added to every open, so the descriptor is not inherited across exec.
  act::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  // errno is read immediately, before any other call can overwrite it.
  if (!fd) return act::Fail(SysError("open", path, errno));
  return fd;
}

act::Status Write(const act::UniqueFd& fd, const fs::path& path, std::string_view data) {
  if (int err = act::WriteAll(fd.get(), data); err != 0) return act::Fail(SysError("write", path, err));
  return {};
}

act::Status Close(act::UniqueFd& fd, const fs::path& path) {
  // A failure reported only by close still fails the operation.
  if (int err = fd.Close(); err != 0) return act::Fail(SysError("close", path, err));
  return {};
}

// Each message is followed by a newline, so N messages give N lines and an empty list gives an
// empty string.
std::string Lines(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) {
    out += Marshal(m);
    out += '\n';
  }
  return out;
}

class FolderStore final : public Manager {
 public:
  explicit FolderStore(fs::path root) : root_(std::move(root)) {}

  act::Status Bind(const std::vector<std::string>& segments) override {
    if (segments.empty()) return act::Fail(act::Error("history.Folder: empty session path"));
    fs::path file = root_;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = segments[i];
      // Each segment must name exactly one entry below its parent, so the file stays under root_;
      // NUL is refused because the path reaches open as a C string.
      if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
          s.find('\0') != std::string::npos) {
        return act::Fail(act::Error(fmt::format("history.Folder: invalid path segment {}", act::Quote(s))));
      }
      // Only the last segment gets ".jsonl": segments {"a","b"} give root/a/b.jsonl.
      file /= i + 1 == segments.size() ? s + ".jsonl" : s;
    }
    if (act::Status made = MakeDirs(file.parent_path()); !made) return made;
    // There is no O_TRUNC, so an existing history is kept; the descriptor only proves that the
    // file can be opened for writing.
    if (auto f = Open(file, O_WRONLY | O_CREAT, 0644); !f) return act::Fail(f.error());
    // path_ changes only after both steps succeed, so a failed Bind leaves any earlier binding in
    // place.
    path_ = std::move(file);
    return {};
  }

  act::Result<std::vector<Message>> Load() override {
    if (path_.empty()) return act::Fail(act::Error("not binded"));
    act::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // If the file is gone after Bind, Load returns an empty history instead of an error.
      if (errno == ENOENT) return std::vector<Message>{};
      return act::Fail(SysError("open", path_, errno));
    }
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return act::Fail(SysError("read", path_, errno));
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // The descriptor is released before parsing, which may fail partway.
    fd.reset();
    std::vector<Message> out;
    std::string_view rest = data;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A final line with no trailing newline is still parsed.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::string_view text = act::TrimASCIISpace(line);
      // Blank or whitespace-only lines are skipped, so a trailing "\n" yields no message.
      if (text.empty()) continue;
      act::Result<Message> m = UnmarshalMessage(text);
      // One malformed line fails the whole load; no partial list is returned.
      if (!m) return act::Fail(m.error());
      out.push_back(std::move(*m));
    }
    return out;
  }

  act::Status Append(const std::vector<Message>& messages) override {
    if (path_.empty()) return act::Fail(act::Error("not binded"));
    // Each message is a separate write, so if a later write fails, the earlier lines stay in the
    // file.
    auto f = Open(path_, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!f) return act::Fail(f.error());
    for (const Message& m : messages) {
      if (act::Status w = Write(*f, path_, Marshal(m) + '\n'); !w) return w;
    }
    return Close(*f, path_);
  }

  act::Status Replace(const std::vector<Message>& messages) override {
    if (path_.empty()) return act::Fail(act::Error("not binded"));
    fs::path tmp = path_;
    tmp += ".tmp";
    act::Status result;
    {
      // O_TRUNC clears any leftover .tmp file from an earlier attempt.
      auto f = Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!f) return act::Fail(f.error());
      act::Status written = Write(*f, tmp, Lines(messages));
      act::Status closed = Close(*f, tmp);
      // Close runs even after a failed write; the write error is the one reported.
      result = !written ? written : closed;
    }
    // On failure the temporary file is removed and the history file is left unchanged.
    if (!result) {
      ::unlink(tmp.c_str());
      return result;
    }
    // tmp is a sibling of path_, so rename replaces the history in one step.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      // errno is saved before unlink can change it.
      int err = errno;
      ::unlink(tmp.c_str());
      return act::Fail(act::Error(fmt::format("rename {} {}: {}", tmp.string(), path_.string(), std::strerror(err))));
    }
    return {};
  }

 private:
  // root_ is absolute and lexically normalized by Folder.
  const fs::path root_;
  fs::path path_;  // the bound history file; empty until Bind
};

}  // namespace

act::Result<std::shared_ptr<Manager>> Folder(const std::filesystem::path& directory) {
  std::error_code ec;
  fs::path root = fs::absolute(directory, ec);
  if (ec) return act::Fail(act::Error(fmt::format("abs {}: {}", directory.string(), ec.message())));
  // Removes "." and ".." components, e.g. "/x/./y/../z" becomes "/x/z".
  root = root.lexically_normal();
  if (act::Status made = MakeDirs(root); !made) return act::Fail(made.error());
  return std::shared_ptr<Manager>(std::make_shared<FolderStore>(std::move(root)));
}

}  // namespace openai::history
