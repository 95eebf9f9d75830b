/*
 * Runs a command inside the sandbox child and collects its output and result. RunContext validates
 * the mounts, then passes a fresh temporary directory, the command and the config JSON through
 * three environment variables to a clone in new user, PID and mount namespaces (and a network
 * namespace unless bypassed). The clone waits on a sync pipe until the parent writes its uid and
 * gid maps, moves its prepared descriptors into place and re-executes /proc/self/exe. The parent
 * polls pidfd, stop eventfd, status and output pipes, kills on stop or deadline, then maps the
 * status text to an error.
 */
#include "sandbox/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "act/fd.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "sandbox/landlock.h"
#include "sandbox/status.h"

namespace sandbox {
namespace {

using Clock = std::chrono::steady_clock;

using act::UniqueFd;

// The default argument reads errno at the call, before building the message can change it.
act::Error SysError(std::string_view what, int err = errno) {
  return act::Errorf("{}: {}", what, std::strerror(err));
}

// A descriptor moved above the standard and status numbers, so that the
// child can dup3 it into place without clobbering another source.
act::Result<UniqueFd> HighCopy(int fd) {
  // Copies at 10 or above never coincide with targets 0 to kStatusFd, so no dup3 in ExecChild
  // overwrites a source still to be copied; dup3 with flags 0 then leaves the targets open across
  // execve.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) return act::Fail(SysError("dup"));
  return UniqueFd(copy);
}

act::Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int p[2];
  // Both ends are close-on-exec, so only descriptors the clone dup3s explicitly cross execve.
  if (::pipe2(p, O_CLOEXEC) != 0) return act::Fail(SysError("pipe"));
  return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
}

act::Status WriteProcFile(pid_t pid, const char* name, const std::string& text) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return act::Fail(SysError("open " + path));
  // A short write counts as failure, since each map must arrive in one write.
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return act::Fail(SysError("write " + path));
  }
  return {};
}

// What runs between clone and execve in the new process. The parent may have
// other threads, so only raw system calls are made here.
[[noreturn]] void ExecChild(const int* fds, int sync_rd, int sync_wr, char* const* argv, char* const* envp) {
  // Closing the clone's copy of the write end lets the read below see end of file, and exit 127,
  // if the parent closes it without writing.
  syscall(SYS_close, sync_wr);
  char go = 0;
  // The parent writes its byte only after the uid and gid maps are in place.
  if (syscall(SYS_read, sync_rd, &go, 1) != 1) syscall(SYS_exit_group, 127);
  for (int target = 0; target <= kStatusFd; ++target) {
    // fds is indexed by target number, so fds[1] becomes descriptor 1.
    if (syscall(SYS_dup3, fds[target], target, 0) < 0) syscall(SYS_exit_group, 127);
  }
  // The clone is killed if the parent dies, and the setting carries into the re-executed program.
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Re-executes this same program, which finds the three variables and acts as the sandbox child.
  syscall(SYS_execve, "/proc/self/exe", argv, envp);
  // Reached only when execve failed; the line lands in status_text for ParseStatus.
  static const char kMsg[] = "error cannot start the sandbox program\n";
  syscall(SYS_write, kStatusFd, kMsg, sizeof kMsg - 1);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  // Lowers the first letter of the strsignal text, so SIGKILL's "Killed" becomes "killed".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

act::Error ExitError(int code) {
  // The "exit:N" code is what ExitCodeOf reads back; SignalError always uses "exit:-1".
  return act::Error(fmt::format("exit status {}", code), fmt::format("exit:{}", code));
}

act::Error SignalError(int sig) { return act::Error("signal: " + SignalName(sig), "exit:-1"); }

// One output pipe and the sink its bytes go to.
struct Stream {
  UniqueFd fd;
  Writer* sink = nullptr;
};

// Atomic so a probe stored from one thread is seen by RunContext on another; null means
// LandlockAbi is asked.
std::atomic<int (*)()> landlock_probe{nullptr};

}  // namespace

void SetLandlockProbe(int (*probe)()) { landlock_probe.store(probe); }

act::Status CheckMounts(const std::vector<Mount>& mounts) {
  // Duplicates are exact strings only, so "/a" and "/a/" both pass.
  std::set<std::string> seen;
  for (const Mount& m : mounts) {
    const std::string& d = m.Dst;
    if (d == "/") return act::Fail(act::Errorf("invalid mount destination {}", act::Quote(d)));
    if (d == "/tmp" || d == "/root") return act::Fail(act::Errorf("mount destination {} is reserved", act::Quote(d)));
    if (d.empty() || d[0] != '/') return act::Fail(act::Errorf("mount destination {} not start with /", act::Quote(d)));
    for (std::string_view top : {"/dev", "/proc", "/sys"}) {
      // The character after the prefix must be '/', so "/dev/shm" is rejected but "/devices"
      // passes; d is longer than top here, so the index is in range.
      if (d == top || (d.starts_with(top) && d[top.size()] == '/')) {
        return act::Fail(act::Errorf("invalid mount destination {}", act::Quote(d)));
      }
    }
    if (!seen.insert(d).second) return act::Fail(act::Errorf("duplicate mount destination {}", act::Quote(d)));
  }
  return {};
}

std::optional<int> ExitCodeOf(const act::Error& error) {
  // Walks the cause chain and returns the first code of the form exit:N whose number parses.
  for (const act::Error* e = &error; e != nullptr; e = e->cause()) {
    std::string_view code = e->code();
    if (!code.starts_with("exit:")) continue;
    int n = 0;
    code.remove_prefix(5);
    // from_chars succeeds on a leading number, so "exit:3x" gives 3, while "exit:x" is skipped and
    // the walk goes on.
    if (std::from_chars(code.data(), code.data() + code.size(), n).ec == std::errc()) return n;
  }
  return std::nullopt;
}

act::Status RunContext(const Context& ctx, const Config& config, std::string_view command) {
  if (auto st = CheckMounts(config.Mounts); !st) return st;

  // The command travels in an environment variable, which ends at a NUL.
  if (command.find('\0') != std::string_view::npos) return act::Fail(act::Error("command contains a NUL byte"));

  std::string config_json;
  try {
    // Any exception from serialization becomes an error instead of escaping.
    config_json = ToJSON(config);
  } catch (const std::exception& e) {
    return act::Fail(act::Errorf("failed to marshal config ({})", e.what()));
  }

  std::optional<Clock::time_point> deadline = ctx.deadline;
  if (config.Timeout > 0) {
    auto limit = Clock::now() + std::chrono::seconds(config.Timeout);
    // The earlier deadline wins: Timeout 30 with a caller deadline 10 s away keeps the 10 s one.
    if (!deadline || limit < *deadline) deadline = limit;
  }

  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // As the host's root, the run is refused unless Landlock is available, asking the probe when one
  // is set.
  if (uid == 0) {
    auto probe = landlock_probe.load();
    if ((probe ? probe() : LandlockAbi()) == 0) return act::Fail(act::Error(kRootWithoutLandlock));
  }
  int flags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  // With Bypass the child stays in the host's network namespace.
  if (!config.Network.Bypass) flags |= CLONE_NEWNET;

  std::error_code ec;
  std::filesystem::path tmp_root = std::filesystem::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  std::string dir = (tmp_root / "sandbox-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return act::Fail(SysError("mkdir " + dir));
  // Declared before the Reaper, so on every return the child is killed and reaped before the
  // directory is removed with all it holds.
  struct DirRemover {
    std::string path;
    ~DirRemover() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remover{dir};

  std::string env_dir = std::string(kEnvDir) + "=" + dir;
  std::string env_cmd = std::string(kEnvCmd) + "=" + std::string(command);
  std::string env_cfg = std::string(kEnvCfg) + "=" + config_json;
  // These three entries are the clone's entire environment.
  char* envp[] = {env_dir.data(), env_cmd.data(), env_cfg.data(), nullptr};
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};

  // The child's descriptors 0..3, all copied above 10.
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return act::Fail(SysError("open /dev/null"));
  // Slots match the child's targets: 0 stdin, 1 stdout, 2 stderr, 3 the status pipe.
  UniqueFd child_fds[4];
  auto in = HighCopy(config.Stdin >= 0 ? config.Stdin : null_fd.get());
  if (!in) return act::Fail(in.error());
  child_fds[0] = std::move(*in);

  std::vector<Stream> streams;
  // A null sink maps to /dev/null; otherwise a pipe is made and its read end is kept in streams
  // with the sink's raw pointer, which config keeps alive.
  auto out_target = [&](const std::shared_ptr<Writer>& sink, int index) -> act::Status {
    if (!sink) {
      auto c = HighCopy(null_fd.get());
      if (!c) return act::Fail(c.error());
      child_fds[index] = std::move(*c);
      return {};
    }
    // Needs index 1 done first: a Stderr that is the same Writer as Stdout reuses stdout's pipe,
    // so one Stream carries both in write order.
    if (index == 2 && config.Stdout.get() == sink.get()) {
      auto c = HighCopy(child_fds[1].get());
      if (!c) return act::Fail(c.error());
      child_fds[2] = std::move(*c);
      return {};
    }
    auto p = Pipe();
    if (!p) return act::Fail(p.error());
    auto c = HighCopy(p->second.get());
    if (!c) return act::Fail(c.error());
    child_fds[index] = std::move(*c);
    streams.push_back(Stream{std::move(p->first), sink.get()});
    return {};
  };
  if (auto st = out_target(config.Stdout, 1); !st) return st;
  if (auto st = out_target(config.Stderr, 2); !st) return st;

  auto status_pipe = Pipe();
  if (!status_pipe) return act::Fail(status_pipe.error());
  UniqueFd status_rd = std::move(status_pipe->first);
  {
    auto c = HighCopy(status_pipe->second.get());
    if (!c) return act::Fail(c.error());
    child_fds[3] = std::move(*c);
    // Only the high copy stays open, so the parent holds no write end of the status pipe.
    status_pipe->second.reset();
  }
  auto sync = Pipe();
  if (!sync) return act::Fail(sync.error());

  int raw_fds[4];
  // Plain numbers read before clone, so the clone touches no C++ objects.
  for (int i = 0; i < 4; ++i) raw_fds[i] = child_fds[i].get();

  // Clone without a new stack behaves like fork into the new namespaces, and SIGCHLD on exit lets
  // waitpid reap it.
  long rc = syscall(SYS_clone, static_cast<unsigned long>(flags) | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (rc < 0) return act::Fail(SysError("start sandbox child"));
  if (rc == 0) ExecChild(raw_fds, sync->first.get(), sync->second.get(), argv, envp);
  const pid_t pid = static_cast<pid_t>(rc);

  // From here on the child is killed and reaped on every exit.
  bool reaped = false;
  int wait_status = 0;
  struct Reaper {
    pid_t pid;
    bool& reaped;
    // Unless the loop reaped it, the child is killed and waited for, retrying on EINTR.
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{pid, reaped};

  sync->first.reset();
  // Dropping the parent's copies lets the output and status pipes reach end of file once the
  // child's copies close.
  for (auto& fd : child_fds) fd.reset();
  // Maps the caller's uid and gid to 0 inside the namespace; setgroups must be denied before an
  // unprivileged gid_map write, hence this order.
  if (auto st = WriteProcFile(pid, "uid_map", fmt::format("0 {} 1", uid)); !st) return st;
  if (auto st = WriteProcFile(pid, "setgroups", "deny"); !st) return st;
  if (auto st = WriteProcFile(pid, "gid_map", fmt::format("0 {} 1", gid)); !st) return st;
  // Releases the clone waiting in ExecChild.
  if (::write(sync->second.get(), "x", 1) != 1) return act::Fail(SysError("release sandbox child"));
  sync->second.reset();

  // If pidfd_open fails the descriptor stays invalid and the loop checks the child with WNOHANG
  // every 20 ms.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The callback may run on another thread, or at once if stop was already requested; the eventfd
  // write wakes poll.
  std::stop_callback on_stop(ctx.stop, [&] {
    std::uint64_t one = 1;
    if (stop_fd) [[maybe_unused]] auto n = ::write(stop_fd.get(), &one, sizeof one);
  });

  std::string status_text;
  bool killed = false;
  // SIGKILL is sent at most once; killed later decides the result.
  auto kill_child = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  char buf[65536];
  // Reads what one descriptor has; false at end of file.
  auto pump = [&](int fd, Writer* sink) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink->Write(std::string_view(buf, static_cast<std::size_t>(n)));
      else status_text.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // A transient error keeps the descriptor; end of file or another error makes the caller close
    // it, and poll then ignores its -1 slot.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  };

  while (!reaped) {
    if (ctx.stop.stop_requested() || (deadline && Clock::now() >= *deadline)) kill_child();
    std::vector<pollfd> fds;
    // Slots 0 to 2 are pidfd, stop eventfd and status pipe, then one per stream; closed
    // descriptors stay as -1 so indexes line up.
    fds.push_back({pidfd ? pidfd.get() : -1, POLLIN, 0});
    fds.push_back({stop_fd ? stop_fd.get() : -1, POLLIN, 0});
    fds.push_back({status_rd ? status_rd.get() : -1, POLLIN, 0});
    for (const Stream& s : streams) fds.push_back({s.fd ? s.fd.get() : -1, POLLIN, 0});
    int timeout = -1;
    if (!pidfd) timeout = 20;  // no pidfd: look at the child now and then
    // Once the kill is sent the deadline no longer bounds the wait.
    if (deadline && !killed) {
      // Rounded up so poll does not wake just short of the deadline: 0.3 ms left waits 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      left = std::max<long long>(left, 0);
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    // EINTR just starts another round.
    if (n < 0 && errno != EINTR) return act::Fail(SysError("poll"));
    if (fds[1].revents & POLLIN) kill_child();
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      if (!pump(status_rd.get(), nullptr)) status_rd.reset();
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (fds[3 + i].revents & (POLLIN | POLLHUP)) {
        if (!pump(streams[i].fd.get(), streams[i].sink)) streams[i].fd.reset();
      }
    }
    // Without a pidfd the child is checked each round without blocking; with one, waitpid runs
    // only after it reports exit.
    if (!pidfd || (fds[0].revents & POLLIN)) {
      pid_t w = ::waitpid(pid, &wait_status, pidfd ? 0 : WNOHANG);
      if (w == pid) reaped = true;
      else if (w < 0 && errno != EINTR) return act::Fail(SysError("wait sandbox child"));
    }
  }

  // Everything in the child's PID namespace has died with it, so the pipes
  // hold their last bytes and then end; a write end leaked elsewhere must
  // not hold the caller, hence non-blocking reads.
  auto drain = [&](UniqueFd& fd, Writer* sink) {
    if (!fd) return;
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (sink) sink->Write(std::string_view(buf, static_cast<std::size_t>(n)));
        else status_text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // EINTR retries; EAGAIN, end of file or another error ends the drain.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    fd.reset();
  };
  for (Stream& s : streams) drain(s.fd, s.sink);
  // The status pipe is drained after all output.
  drain(status_rd, nullptr);

  Outcome outcome = ParseStatus(status_text);
  for (const std::string& line : outcome.logs) act::Log("sandbox: {}", line);
  // A kill from stop or deadline wins over any status the child wrote.
  if (killed) return act::Fail(SignalError(SIGKILL));
  switch (outcome.kind) {
    case Outcome::kExit:
      if (outcome.value == 0) return {};
      return act::Fail(ExitError(outcome.value));
    case Outcome::kSignal:
      return act::Fail(SignalError(outcome.value));
    case Outcome::kError:
      return act::Fail(act::Errorf("sandbox setup failed: {}", outcome.text));
    case Outcome::kNone:
      break;
  }
  // Without a parsed status, the wait status of the child itself decides, such as a signal from
  // outside.
  if (WIFSIGNALED(wait_status)) return act::Fail(SignalError(WTERMSIG(wait_status)));
  return act::Fail(act::Errorf("sandbox child ended without a result (exit status {})", WEXITSTATUS(wait_status)));
}

}  // namespace sandbox
