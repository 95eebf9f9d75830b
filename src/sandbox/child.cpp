/*
 * Runs as the sandbox's child process. It reads its directory, command and JSON configuration from
 * the environment, builds a private mount tree under that directory, pivots into it and applies
 * Landlock rules. It then forks the command and stays behind as PID 1 to reap. Progress goes out
 * as single text lines on kStatusFd: "log ..." for notes, "error ..." before exit 125, and "exit
 * <code>" or "signal <n>" when the command ends. Entries are gathered in a map keyed by
 * destination, so parents are mounted first, and the bind mounts are restricted afterwards in the
 * same order.
 */
#include "sandbox/child.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sandbox/config.h"
#include "sandbox/landlock.h"
#include "sandbox/run.h"
#include "sandbox/status.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// Newlines become spaces, so each report is exactly one line. A short write continues with the
// rest, EINTR retries, and any other failure drops the rest silently.
void Report(std::string line) {
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(kStatusFd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// _exit skips atexit handlers and stdio flushing; 125 tells the runner that the sandbox, not the
// command, failed.
[[noreturn]] void Fail(const std::string& why) {
  Report("error " + why);
  ::_exit(125);
}

// Reads errno at the moment of the call, so it must come before anything else that may change
// errno.
std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// One thing to place in the new root.
struct Entry {
  // src is used only by kBind; write and exec become both mount flags and Landlock access bits.
  enum Kind { kBind, kTmpfs, kProc } kind = kBind;
  std::string src;
  bool write = false;
  bool exec = false;
};

// A clean absolute path without a trailing slash ("/" stays "/"); empty when
// the path is not absolute.
std::string Clean(const std::string& path) {
  // lexically_normal keeps a trailing "/", which is stripped here: "/a/./b/" gives "/a/b".
  if (path.empty() || path[0] != '/') return {};
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void Add(std::map<std::string, Entry>& entries, const std::string& dst, Entry e) {
  std::string d = Clean(dst);
  if (d.empty()) {
    Report("log skipping relative sandbox path " + dst);
    return;
  }
  auto [it, fresh] = entries.try_emplace(d, e);
  if (fresh) return;
  // The same place named twice: the widest grant wins.
  it->second.write |= e.write;
  it->second.exec |= e.exec;
  // A bind whose source differs from the destination replaces the stored source, so an explicit
  // mount from elsewhere overrides a same-path grant at that place.
  if (e.kind == Entry::kBind && e.src != d) it->second.src = e.src;
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) Fail(fmt::format("mkdir {}: {}", path, ec.message()));
}

// Read-only, no-exec and no-setuid for a whole bind tree; falls back to a
// plain remount (top mount only) on kernels without mount_setattr.
void Restrict(const std::string& target, bool write, bool exec, bool dev) {
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
  struct {
    std::uint64_t attr_set, attr_clr, propagation, userns_fd;
  } attr{};
  constexpr std::uint64_t kRdonly = 0x1, kNosuid = 0x2, kNodev = 0x4, kNoexec = 0x8;
  // nosuid is always set; read-only, noexec and nodev are set unless granted.
  attr.attr_set = kNosuid | (write ? 0 : kRdonly) | (exec ? 0 : kNoexec) | (dev ? 0 : kNodev);
  // A writable path inside a read-only one was made read-only with its
  // parent's tree; parents come first, so clearing here restores its grant.
  attr.attr_clr = (write ? kRdonly : 0) | (exec ? kNoexec : 0);
  // AT_RECURSIVE applies the attributes to every mount below target in one call.
  if (syscall(SYS_mount_setattr, AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0) return;
  if (errno != ENOSYS) Fail(Errno("restrict " + target));
  // statvfs reads the mount's current flags, so the remount keeps them and only adds the
  // restrictions below.
  struct statvfs sv {};
  ::statvfs(target.c_str(), &sv);
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_NOSUID;
  if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (sv.f_flag & ST_RDONLY) flags |= MS_RDONLY;
  if (sv.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (sv.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (sv.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (!write) flags |= MS_RDONLY;
  if (!exec) flags |= MS_NOEXEC;
  if (!dev) flags |= MS_NODEV;
  if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) Fail(Errno("remount " + target));
}

// Bounds the tasks of the sandbox's PID namespace through its own pid_max
// (kernels from 6.14 keep one per namespace); older kernels keep one for the
// whole host, which the sandbox must not touch.
void LimitPids(const std::string& proc, int processes) {
  if (processes <= 0) return;
  const std::string file = proc + "/sys/kernel/pid_max";
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Report("log no per-namespace process limit in the sandbox: " + std::string(std::strerror(errno)));
    return;
  }
  char host[32] = {};
  ssize_t n = ::pread(fd, host, sizeof host - 1, 0);
  // Examples: processes 500 gives "501", processes 10 gives "301".
  const std::string value = std::to_string(std::max(processes + 1, 301));  // the kernel's floor
  // A current value already at or below the target is left alone, so the limit is only ever
  // lowered.
  if (n > 0 && std::atol(host) > 0 && std::atol(host) <= std::atol(value.c_str())) {
    ::close(fd);
    return;
  }
  if (::pwrite(fd, value.data(), value.size(), 0) != static_cast<ssize_t>(value.size())) {
    Report("log no per-namespace process limit in the sandbox: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
}

// The parts of /proc that change the host's kernel, read-only (as
// bubblewrap does); the sandbox user may be mapped to the host's root.
void CoverProc(const std::string& proc) {
  for (const char* part : {"sys", "sysrq-trigger", "irq", "bus"}) {
    const std::string target = proc + "/" + part;
    struct stat st {};
    // A part this kernel does not have is skipped.
    if (::lstat(target.c_str(), &st) != 0) continue;
    // Binding each part onto itself makes it a separate mount, which can be restricted without
    // touching the rest of /proc.
    if (::mount(target.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      Fail(Errno("cover " + target));
    }
    Restrict(target, false, false, false);
  }
}

// Whether id 0 of the sandbox is the host's root.
bool MappedToHostRoot() {
  int fd = ::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  long inside = -1, outside = -1, count = 0;
  if (std::sscanf(buf, "%ld %ld %ld", &inside, &outside, &count) != 3) return false;
  // Only the first line of uid_map is parsed; a first range that maps 0 inside to 0 outside
  // counts.
  return inside == 0 && outside == 0;
}

void SetLimit(int resource, std::int64_t value, const char* name) {
  if (value <= 0) return;
  // The soft and hard limits are both set to value, so the command cannot raise either. A value of
  // zero or below sets no limit.
  rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &lim) != 0) Fail(Errno(std::string("limit ") + name));
}

// rules feeds ApplyLandlock; workdir is where the command starts.
struct Layout {
  std::vector<AccessRule> rules;
  std::string workdir = "/";
};

// Builds the private root under `dir` and switches to it.
Layout BuildRoot(const std::string& dir, const Config& c) {
  std::map<std::string, Entry> entries;
  // Later lists OR their grants into an earlier entry for the same destination.
  for (const auto& p : c.RoPaths) Add(entries, p, {Entry::kBind, Clean(p), false, false});
  for (const auto& p : c.RoxPaths) Add(entries, p, {Entry::kBind, Clean(p), false, true});
  for (const auto& p : c.RwPaths) Add(entries, p, {Entry::kBind, Clean(p), true, false});
  for (const auto& p : c.RwxPaths) Add(entries, p, {Entry::kBind, Clean(p), true, true});
  for (const auto& m : c.Mounts) Add(entries, m.Dst, {Entry::kBind, m.Src, m.Write, m.Exec});
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
    // The device nodes are writable but never executable.
    Add(entries, dev, {Entry::kBind, dev, true, false});
  }
  // Plain assignment replaces any bind entry configured at /proc or /tmp.
  entries["/proc"] = Entry{Entry::kProc, {}, false, false};
  if (c.PrivateTmp) entries["/tmp"] = Entry{Entry::kTmpfs, {}, true, false};
  // The home directory becomes a private tmpfs only when no other entry names it.
  if (std::string home = Clean(c.HomeDir); !home.empty() && home != "/" && !entries.contains(home)) {
    entries[home] = Entry{Entry::kTmpfs, {}, true, false};
  }

  Layout layout;
  // The first element of RwxPaths is preferred, then the home directory. Clean gives "" for a
  // relative path, which falls back to "/".
  if (!c.RwxPaths.empty()) layout.workdir = Clean(*c.RwxPaths.begin());
  else if (std::string home = Clean(c.HomeDir); !home.empty()) layout.workdir = home;
  if (layout.workdir.empty()) layout.workdir = "/";

  // Private propagation keeps the mounts made below from spreading into the namespace they were
  // copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail(Errno("make mounts private"));
  const std::string root = dir + "/root";
  MakeDirs(root);
  // An 8 MiB tmpfs that holds only the mount points.
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=8m") != 0) {
    Fail(Errno("mount root tmpfs"));
  }

  std::vector<std::string> binds;  // targets of bind mounts, in mount order
  struct Pending {
    std::string target;
    Entry entry;
  };
  std::vector<Pending> restrict;
  // The map is sorted by destination, so a parent is mounted before what
  // lies inside it.
  for (const auto& [dst, e] : entries) {
    std::string target = dst == "/" ? root : root + dst;
    // True when target lies in a tree already bind-mounted from the host, compared by whole
    // elements.
    bool inside_bind = std::any_of(binds.begin(), binds.end(), [&](const std::string& b) {
      return target.starts_with(b) && (target.size() == b.size() || target[b.size()] == '/');
    });
    std::error_code ec;
    // symlink_status does not follow a link at target.
    bool present = fs::exists(fs::symlink_status(target, ec));
    if (inside_bind && !present) {
      // Making a mount point here would change the host's files.
      Report("log skipping sandbox path " + dst + ": no mount point inside its parent mount");
      continue;
    }
    if (e.kind == Entry::kBind) {
      struct stat st {};
      // stat follows links, so a source that is a link grants its target.
      if (::stat(e.src.c_str(), &st) != 0) continue;  // absent on this host: nothing to grant
      if (S_ISDIR(st.st_mode)) {
        MakeDirs(target);
      } else if (!present) {
        MakeDirs(fs::path(target).parent_path().string());
        int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) Fail(Errno("create mount point " + target));
        ::close(fd);
      }
      // MS_REC brings the source's submounts along.
      if (::mount(e.src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        Fail(Errno("bind " + e.src));
      }
      binds.push_back(target);
      restrict.push_back({target, e});
      unsigned access = kRead | (e.write ? unsigned{kWrite} : 0u) | (e.exec ? unsigned{kExec} : 0u);
      layout.rules.push_back({dst, access});
    } else if (e.kind == Entry::kTmpfs) {
      MakeDirs(target);
      // /tmp is world-writable with the sticky bit; a home tmpfs is for its owner only.
      std::string opts = dst == "/tmp" ? "mode=1777" : "mode=0700";
      if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts.c_str()) != 0) {
        Fail(Errno("mount tmpfs on " + dst));
      }
      layout.rules.push_back({dst, kRead | kWrite});
    } else {
      MakeDirs(target);
      // A failed /proc mount is only logged, and then no rule grants /proc.
      if (::mount("proc", target.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Report("log no private /proc in the sandbox: " + std::string(std::strerror(errno)));
      } else {
        LimitPids(target, c.Limits.Processes);
        CoverProc(target);
        layout.rules.push_back({dst, kRead});
      }
    }
  }
  // Restrictions run after every mount is in place and in mount order, so a child entry's attr_clr
  // undoes its parent's recursive read-only or noexec. nodev is lifted only under /dev/.
  for (const Pending& p : restrict) Restrict(p.target, p.entry.write, p.entry.exec, p.target.starts_with(root + "/dev/"));

  // The usual /dev links, for shells and programs that open /dev/stdin.
  if (fs::exists(root + "/dev")) {
    ::symlink("/proc/self/fd", (root + "/dev/fd").c_str());
    ::symlink("/proc/self/fd/0", (root + "/dev/stdin").c_str());
    ::symlink("/proc/self/fd/1", (root + "/dev/stdout").c_str());
    ::symlink("/proc/self/fd/2", (root + "/dev/stderr").c_str());
  }

  if (::chdir(root.c_str()) != 0) Fail(Errno("chdir new root"));
  // pivot_root(".", ".") stacks the old root on top of the new one at "/"; detaching "." next
  // removes the old root, leaving only the new tree.
  if (syscall(SYS_pivot_root, ".", ".") != 0) Fail(Errno("pivot_root"));
  if (::umount2(".", MNT_DETACH) != 0) Fail(Errno("detach old root"));
  if (::chdir("/") != 0) Fail(Errno("chdir /"));
  // Only the root tmpfs becomes read-only; the bind and tmpfs mounts below keep their own flags.
  if (::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    Fail(Errno("make root read-only"));
  }
  // Everything visible may be read; the entries add write and execute.
  layout.rules.insert(layout.rules.begin(), AccessRule{"/", kRead});
  return layout;
}

void LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failure to create the socket or to read the flags ends silently; only a failed flag change
  // is logged.
  if (s < 0) return;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Report("log sandbox loopback not up: " + std::string(std::strerror(errno)));
  }
  ::close(s);
}

// The command keeps no capability, even inside its user namespace.
void DropCapabilities() {
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      // EINVAL marks the first capability number this kernel does not know, which ends the list.
      if (errno == EINVAL) break;
      Fail(Errno("drop capability bounding set"));
    }
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // capset on pid 0 with zeroed data clears the effective, permitted and inheritable sets of this
  // process.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capset, &header, data) != 0) Fail(Errno("drop capabilities"));
}

// A name holding "/" is used as is. Otherwise the PATH from the command's environment (default
// "/usr/bin:/bin") is searched in order, an empty element meaning ".". With no match, the bare
// name goes to execve, which then fails.
std::string LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/bin:/bin";
  for (const auto& kv : env) {
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  }
  std::size_t start = 0;
  // "<=" lets a trailing ":" yield a final empty element.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

[[noreturn]] void ExecCommand(const Config& c, const std::string& command, const std::string& workdir) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The signal mask and ignored dispositions survive execve, so both are reset; otherwise the
  // SIGPIPE ignored in RunChild would reach the command.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  SetLimit(RLIMIT_AS, c.Limits.AddressSpace, "address space");
  SetLimit(RLIMIT_NPROC, c.Limits.Processes, "processes");
  SetLimit(RLIMIT_FSIZE, c.Limits.FileSize, "file size");
  SetLimit(RLIMIT_CPU, c.Limits.CpuSeconds, "cpu time");
  DropCapabilities();
  // Falls back to "/" when workdir cannot be entered; fails only when both chdir calls fail.
  if (::chdir(workdir.c_str()) != 0 && ::chdir("/") != 0) Fail(Errno("chdir " + workdir));

  // The default is /bin/sh -c; the command text is always the last argument.
  std::vector<std::string> args = c.Shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"} : c.Shell;
  args.push_back(command);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = c.Environ;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The search uses the configured environment, because the process's own environment was cleared.
  std::string program = LookPath(args[0], c.Environ);
  ::execve(program.c_str(), argv.data(), envp.data());
  Fail(Errno("exec " + args[0]));
}

}  // namespace

bool ChildRequested() {
  // All three variables must be set; one alone does not make this process the child.
  return std::getenv(kEnvDir) != nullptr && std::getenv(kEnvCmd) != nullptr && std::getenv(kEnvCfg) != nullptr;
}

void RunChild() {
  // fcntl fails on a closed descriptor, so this both checks that kStatusFd is open and keeps it
  // from reaching the command.
  if (::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) != 0) {
    static const char kMsg[] = "sandbox child: started without the runner's status pipe\n";
    [[maybe_unused]] auto n = ::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(125);
  }
  // Copied before clearenv, since the pointers getenv returns become invalid after it.
  const std::string dir = std::getenv(kEnvDir);
  const std::string command = std::getenv(kEnvCmd);
  const std::string config_text = std::getenv(kEnvCfg);
  ::clearenv();
  ::signal(SIGPIPE, SIG_IGN);

  // Die with the runner; it may already have gone before the request.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  pollfd pfd{kStatusFd, POLLOUT, 0};
  // A zero-timeout poll: POLLERR or POLLHUP on the pipe means the reading end is already gone.
  if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP))) ::_exit(125);

  // Closes every descriptor above the status pipe; without close_range, descriptors up to 1023 are
  // closed one by one.
  if (syscall(SYS_close_range, kStatusFd + 1, ~0U, 0) != 0) {
    for (int fd = kStatusFd + 1; fd < 1024; ++fd) ::close(fd);
  }
  ::setsid();

  auto config = FromJSON(config_text);
  if (!config) Fail(config.error().text());

  Layout layout = BuildRoot(dir, *config);
  if (!config->Network.Bypass) LoopbackUp();

  // no_new_privs is set before ApplyLandlock, and it also stops setuid programs from gaining
  // privileges in the command.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail(Errno("no_new_privs"));
  auto abi = ApplyLandlock(config->AbiVer, layout.rules);
  if (!abi) Fail(abi.error().text());
  // Without Landlock, a sandbox whose id 0 is the host's root is refused with
  // kRootWithoutLandlock.
  if (*abi == 0 && MappedToHostRoot()) Fail(std::string(kRootWithoutLandlock));
  if (*abi == 0) Report("log landlock is not available; the sandbox relies on its private mount tree alone");
  else if (*abi < 6) Report(fmt::format("log landlock ABI {} in use; newer restrictions are not enforced", *abi));

  pid_t cmd = ::fork();
  if (cmd < 0) Fail(Errno("fork"));
  if (cmd == 0) ExecCommand(*config, command, layout.workdir);

  // PID 1: reap everything; when the command ends, end what it left.
  int cmd_status = 0;
  while (true) {
    int st = 0;
    // waitpid(-1) reaps any child, including orphans that end up with this process.
    pid_t w = ::waitpid(-1, &st, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      // ECHILD ends the loop once no child remains.
      break;
    }
    if (w == cmd) {
      cmd_status = st;
      // Zero marks the command as finished; waitpid never returns 0 without WNOHANG.
      cmd = 0;
    }
    // Whatever the command left behind goes, including what it forked while
    // an earlier kill went round.
    if (cmd == 0) ::kill(-1, SIGKILL);
  }
  // A command killed by a signal is reported as "signal <n>", and this process exits 1.
  if (WIFSIGNALED(cmd_status)) {
    Report(fmt::format("signal {}", WTERMSIG(cmd_status)));
    ::_exit(1);
  }
  // The command's exit code is reported and becomes this process's own exit code.
  int code = WEXITSTATUS(cmd_status);
  Report(fmt::format("exit {}", code));
  ::_exit(code);
}

}  // namespace sandbox
