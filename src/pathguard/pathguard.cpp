/*
 * Keeps a process-wide set of allowed roots and a read-only set behind one shared mutex, and
 * judges paths against both. Check makes a path absolute and compares its cleaned text with the
 * roots by whole elements. It then resolves the existing part of the path and of each root with
 * RealLocation and compares again. CheckWritable adds the same two-fold test against the read-only
 * set. OpenBeneath opens relative to a descriptor of the innermost root with openat2, so the
 * kernel repeats the containment test at open time. Init, AddReadOnly and ClearReadOnly take the
 * write lock; the checks take the read lock and resolve links while holding it.
 */
#include "pathguard/pathguard.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "act/gofmt.h"

namespace pathguard {
namespace {

// Both sets hold absolute, cleaned paths ending in "/", so a set lookup or prefix test compares
// whole elements.
struct Guard {
  std::shared_mutex mu;
  std::set<std::string> roots;      // guarded by mu
  std::set<std::string> read_only;  // guarded by mu; absolute, clean, ending with "/"
};

// A function-local static, so the language guarantees a single initialisation even when several
// threads make the first call at once.
Guard& TheGuard() {
  static Guard guard;
  return guard;
}

// Doubles the buffer on ERANGE until getcwd fits (256, 512, 1024, ...); any other errno ends the
// call with "getwd: <reason>". The final resize trims at the NUL that getcwd wrote.
act::Result<std::string> WorkingDir() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return act::Fail(act::Error("getwd: " + OsReason(errno)));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The path made absolute against the working directory, not cleaned.
act::Result<std::string> Absolute(std::string_view path) {
  // An absolute path comes back as given, with any "..", "." or "//" still in it.
  if (!path.empty() && path.front() == '/') return std::string(path);
  auto wd = WorkingDir();
  if (!wd) return act::Fail(wd.error());
  // An empty path means the working directory itself.
  if (path.empty()) return *wd;
  return *wd + "/" + std::string(path);
}

// The trailing "/" makes prefix tests element-wise: "/srv/kb/" is not a prefix of "/srv/kb2/".
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The absolute, cleaned form with a trailing "/".
act::Result<std::string> AbsPath(std::string_view path) {
  auto abs = Absolute(path);
  if (!abs) return act::Fail(abs.error());
  return WithSlash(CleanPath(*abs));
}

// Returns the text before the last "/"; "/a" and "a" both give "/", and "/a/b" gives "/a". Expects
// a path with no trailing slash.
std::string Parent(std::string_view dir) {
  auto slash = dir.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(dir.substr(0, slash));
}

// Walks from `candidate` (absolute, clean, ending "/") up to the directories
// below "/", looking for a member of `roots`.
bool InRoots(std::string candidate, const std::set<std::string>& roots) {
  for (;;) {
    if (roots.contains(candidate)) return true;
    if (candidate == "/") return false;
    // The trailing "/" is cut before the parent is taken: "/srv/kb/x/" gives "/srv/kb", so the
    // next candidate is "/srv/kb/".
    std::string parent = Parent(std::string_view(candidate).substr(0, candidate.size() - 1));
    // The walk stops when only a top-level directory is left. For "/srv/" the parent is "/", so a
    // root of "/" is never matched here.
    if (parent == "/") return false;
    candidate = parent + "/";
  }
}

// Empty elements from leading, doubled or trailing slashes are dropped: "//a/b/" gives ["a", "b"].
std::vector<std::string> SplitElements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The real location of an absolute path as the kernel would reach it: every
// existing element is looked up without following it, and a symbolic link is
// replaced by its target. From the first element that cannot be looked up
// (missing, not a directory, no permission) the rest is applied lexically.
// nullopt for a link loop.
std::optional<std::string> RealLocation(std::string_view abs) {
  // The elements wait in a queue, so a link's target can be spliced in ahead of the elements that
  // follow the link.
  std::deque<std::string> pending;
  for (auto& e : SplitElements(abs)) pending.push_back(std::move(e));
  std::string current = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == ".") continue;
    // ".." goes to the parent of the location resolved so far, after links, as the kernel does. A
    // lexical clean would instead drop the preceding element of the text.
    if (element == "..") {
      current = current == "/" ? "/" : Parent(current);
      continue;
    }
    std::string next = current == "/" ? "/" + element : current + "/" + element;
    struct stat st {};
    // lstat reports a link as a link instead of following it.
    if (::lstat(next.c_str(), &st) != 0) {
      std::string rest = next;
      for (const auto& e : pending) rest += "/" + e;
      // The remaining elements are applied lexically: "/a/missing" with ["..", "b"] still pending
      // gives "/a/b".
      return CleanPath(rest);
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    // More than 40 link expansions counts as a loop, the same bound Linux uses when it follows
    // links.
    if (++links > 40) return std::nullopt;
    // The buffer is sized from st_size, or 256 when st_size reports 0, plus one byte.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      std::string rest = next;
      for (const auto& e : pending) rest += "/" + e;
      return CleanPath(rest);
    }
    target.resize(static_cast<std::size_t>(n));
    auto parts = SplitElements(target);
    // A relative target resolves against the link's directory, which is still `current`.
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (!target.empty() && target.front() == '/') current = "/";
  }
  return current;
}

// Follows links. The inner error carries act::kNotExist as its code when the path is missing, and
// the outer text adds the quoted path.
act::Status Stat(std::string_view path, struct stat& st) {
  if (::stat(std::string(path).c_str(), &st) != 0) {
    int err = errno;
    act::Error cause(fmt::format("stat {}: {}", path, OsReason(err)), err == ENOENT ? std::string(act::kNotExist) : "");
    return act::Fail(act::Errorf("path {}: {}", act::Quote(path), cause));
  }
  return {};
}

act::Error Refused(std::string_view path) {
  return act::Error(fmt::format("path {} not allowed", act::Quote(path)));
}

// The code "errno:<n>" is what ErrnoOf parses back.
act::Error OsError(int err) { return act::Error(OsReason(err), "errno:" + std::to_string(err)); }

// Whether `candidate` (absolute, clean, ending "/") is a member of `set` or
// lies below one; unlike InRoots, "/" itself counts as a member.
bool Under(std::string candidate, const std::set<std::string>& set) {
  return set.contains("/") || InRoots(std::move(candidate), set);
}

// Whether the absolute `raw` path, by its text or by its real location, is
// read-only. The caller holds the lock.
bool ReadOnlyLocked(const Guard& g, const std::string& raw) {
  // With an empty set nothing is read-only, and no link is resolved.
  if (g.read_only.empty()) return false;
  if (Under(WithSlash(CleanPath(raw)), g.read_only)) return true;
  std::set<std::string> real_set;
  // The members are resolved as well, so a member reached through a link still matches the path's
  // real location.
  for (const auto& p : g.read_only) {
    if (auto real = RealLocation(p)) real_set.insert(WithSlash(*real));
  }
  auto real = RealLocation(raw);
  // A link loop in the path (nullopt) counts as read-only.
  return !real || Under(WithSlash(*real), real_set);
}

// The real location of an open descriptor.
std::optional<std::string> FdLocation(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // A result that fills the whole buffer may be cut short, so it is rejected like a failed
  // readlink.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (target.front() != '/') return std::nullopt;  // a deleted or anonymous file
  return target;
}

}  // namespace

// Examples: "a/../../b" gives "../b"; "/../b" gives "/b", because ".." at the root is dropped;
// "a/.." gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (auto& e : SplitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(std::move(e));
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string OsReason(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Roots are stored in AbsPath form but their links are not resolved here; that happens on each
// Check.
act::Status Init(const std::vector<std::string>& roots) {
  Guard& g = TheGuard();
  std::unique_lock lock(g.mu);
  g.roots.clear();
  for (const auto& root : roots) {
    auto abs = AbsPath(root);
    if (!abs) return act::Fail(act::Errorf("pathguard init: {}", abs.error()));
    g.roots.insert(std::move(*abs));
  }
  return {};
}

act::Status Check(std::string_view path) {
  auto raw = Absolute(path);
  if (!raw) return act::Fail(act::Errorf("pathguard check: {}", raw.error()));
  // `abs`, cleaned, serves the lexical test. The uncleaned *raw goes to RealLocation, so ".." is
  // applied after links.
  const std::string abs = WithSlash(CleanPath(*raw));
  Guard& g = TheGuard();
  std::shared_lock lock(g.mu);
  // With no roots, every path is refused.
  if (g.roots.empty()) return act::Fail(act::Error(fmt::format("path {} no allowed (guard empty)", act::Quote(path))));
  const auto refused = [&] { return act::Fail(act::Error(fmt::format("path {} not allowed", act::Quote(path)))); };
  // The system calls that later use the path stop at its first NUL byte, so
  // the text judged here would not be the file opened: "<root>/../../etc/
  // passwd\0/../../<root>/x" is lexically inside the root.
  if (path.find('\0') != std::string_view::npos) return refused();
  // The first test is lexical, on the cleaned absolute text.
  if (!InRoots(abs, g.roots)) return refused();

  // The same decision on the real locations, so that links cannot lead out.
  std::set<std::string> real_roots;
  // Roots are resolved on every call, so a root that is a link is judged by its target at the time
  // of the call.
  for (const auto& root : g.roots) {
    if (auto real = RealLocation(root)) real_roots.insert(WithSlash(*real));
  }
  auto real = RealLocation(*raw);
  // A link loop, or a real location outside every real root, is refused.
  if (!real || !InRoots(WithSlash(*real), real_roots)) return refused();
  return {};
}

std::vector<std::string> List() {
  Guard& g = TheGuard();
  std::shared_lock lock(g.mu);
  return {g.roots.begin(), g.roots.end()};
}

act::Status IsFile(std::string_view path) {
  struct stat st {};
  if (auto s = Stat(path, st); !s) return s;
  if (!S_ISREG(st.st_mode)) return act::Fail(act::Error(fmt::format("path {} is not a regular file", act::Quote(path))));
  return {};
}

act::Status IsDir(std::string_view path) {
  struct stat st {};
  if (auto s = Stat(path, st); !s) return s;
  if (!S_ISDIR(st.st_mode)) return act::Fail(act::Error(fmt::format("path {} is not a directory", act::Quote(path))));
  return {};
}

}  // namespace pathguard

namespace pathguard {

// Paths inserted before a failing one stay in the set.
act::Status AddReadOnly(const std::vector<std::string>& paths) {
  Guard& g = TheGuard();
  std::unique_lock lock(g.mu);
  for (const auto& path : paths) {
    auto abs = AbsPath(path);
    if (!abs) return act::Fail(act::Errorf("pathguard init: {}", abs.error()));
    g.read_only.insert(std::move(*abs));
  }
  return {};
}

void ClearReadOnly() {
  Guard& g = TheGuard();
  std::unique_lock lock(g.mu);
  g.read_only.clear();
}

act::Status CheckWritable(std::string_view path) {
  if (auto st = Check(path); !st) return st;
  // The uncleaned absolute form is passed on, so RealLocation applies ".." after links.
  auto raw = Absolute(path);
  if (!raw) return act::Fail(act::Errorf("pathguard check: {}", raw.error()));
  Guard& g = TheGuard();
  std::shared_lock lock(g.mu);
  if (ReadOnlyLocked(g, *raw)) return act::Fail(Refused(path));
  return {};
}

act::Status CheckWritableAt(int dirfd, std::string_view name, std::string_view shown) {
  auto dir = FdLocation(dirfd);
  Guard& g = TheGuard();
  std::shared_lock lock(g.mu);
  // The name is joined to the directory's real location, giving "/name" rather than "//name" for
  // the root directory. A descriptor whose location cannot be read is refused.
  if (!dir || ReadOnlyLocked(g, (*dir == "/" ? "" : *dir) + "/" + std::string(name))) {
    return act::Fail(Refused(shown));
  }
  return {};
}

// Reads the number after "errno:"; any other code, such as that of a Refused error, gives 0.
int ErrnoOf(const act::Error& error) {
  std::string_view code = error.code();
  if (!code.starts_with("errno:")) return 0;
  return std::atoi(std::string(code.substr(6)).c_str());
}

act::Result<int> OpenBeneath(std::string_view path, int flags, mode_t mode, bool writing) {
  // The guard's own check comes first, so its refusal texts reach the caller unchanged.
  if (auto st = writing ? CheckWritable(path) : Check(path); !st) return act::Fail(st.error());
  auto raw = Absolute(path);
  if (!raw) return act::Fail(act::Errorf("pathguard check: {}", raw.error()));
  const std::string abs = WithSlash(CleanPath(*raw));
  std::string root;
  {
    Guard& g = TheGuard();
    std::shared_lock lock(g.mu);
    // The longest matching root wins. With roots "/srv/" and "/srv/kb/", the path "/srv/kb/x/"
    // opens beneath "/srv/kb/" with rel "x".
    for (const auto& r : g.roots) {  // the innermost root that holds the path
      if (abs.starts_with(r) && r.size() > root.size()) root = r;
    }
  }
  if (root.empty()) return act::Fail(Refused(path));
  // rel is the path below the root without trailing slashes; the root itself becomes ".".
  std::string rel = abs.substr(root.size());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel.empty()) rel = ".";

  // An O_PATH descriptor only anchors the resolution; it grants no read or write.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return act::Fail(OsError(errno));
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so the mode is zeroed
  // otherwise.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // RESOLVE_BENEATH makes the kernel refuse any step that would leave the root descriptor's tree;
  // NO_MAGICLINKS also blocks /proc/<pid>/fd style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  int err = errno;
  ::close(root_fd);
  // ENOSYS means the kernel lacks openat2. The original path is then opened by name with the same
  // flags, and only the earlier Check stands behind it.
  if (fd < 0 && err == ENOSYS) {
    fd = ::open(std::string(path).c_str(), flags | O_CLOEXEC, mode);
    err = errno;
  }
  if (fd < 0) {
    // EXDEV is openat2's answer when resolution would leave the root, so it is reported as the
    // guard's refusal.
    if (err == EXDEV) return act::Fail(Refused(path));
    return act::Fail(OsError(err));
  }
  // The descriptor's real location is tested after the open, which catches a read-only file
  // reached through a link changed after CheckWritable. On refusal the descriptor is closed.
  if (writing) {
    auto real = FdLocation(fd);
    Guard& g = TheGuard();
    std::shared_lock lock(g.mu);
    if (!real || ReadOnlyLocked(g, *real)) {
      ::close(fd);
      return act::Fail(Refused(path));
    }
  }
  return fd;
}

}  // namespace pathguard
