/*
 * Runs an outside program with posix_spawn and waits for it under a deadline. RunCommand builds
 * the spawn file actions (a pipe or /dev/null for output, /dev/null for input, an optional working
 * directory) and the attributes (a new process group, an empty signal mask, default signal
 * handling), merges the environment, and spawns. It then loops on poll over the output pipe and a
 * pidfd until the child has exited and the pipe has reached end of file. The child is only marked
 * as exited, not reaped, until the final waitpid, so its group id stays reserved while the group
 * is killed. SpawnSetup ties the spawn objects to scope, and ExitText and PollMillis format exit
 * statuses and bound poll waits.
 */
#include "document/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "act/fd.h"
#include "act/file.h"
#include "act/gofmt.h"
#include "act/log.h"

// The service's own environment, passed to the child as it is when the command sets no entries.
extern char** environ;

namespace document {
namespace {

using Clock = std::chrono::steady_clock;

using act::ErrnoText;

// The spawn attributes and file actions, destroyed on every exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Turns a wait status into text, such as "exit status 2" for a normal exit. For a signal it gives
// "signal: " plus the strsignal description with its first letter lowered, so "Killed" becomes
// "signal: killed". Any other status gives the raw number.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("wait status {}", status);
}

// Rounds up, so a wait of 0.3 ms becomes 1 ms rather than 0, which would make poll return at once
// and the loop spin. The result is never negative, and it is capped at one hour so the conversion
// to int cannot overflow.
int PollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000 * 60 * 60));
}

}  // namespace

CommandResult RunCommand(const Command& command) {
  CommandResult result;
  SpawnSetup setup;
  act::UniqueFd read_end, write_end;
  if (command.capture) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other programs spawned at the same time from other threads.
    // The dup2 onto descriptors 1 and 2 in the child makes copies without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error = act::Error(fmt::format("pipe: {}", ErrnoText(errno)), std::string(kStartFailed));
      return result;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // Standard output and standard error share the one pipe, so both end up in result.output.
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDERR_FILENO);
  } else {
    // /dev/null is opened as descriptor 1 first and then duplicated onto 2, so the order of these
    // two actions matters.
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string dir = command.dir.string();
  // The directory change happens in the child before exec, so the working directory of the service
  // and its other threads is untouched.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());

  // Own process group (so a stuck run can be killed whole), no blocked
  // signals, and default handling of the signals a service may ignore.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 together with POSIX_SPAWN_SETPGROUP makes the child lead a new group whose id equals
  // its pid, which is what kill(-pid) targets below.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The service's environment with the command's entries put over it.
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;
  // Each inherited entry whose name (the text before the first "=") matches a command entry is
  // dropped, and the command's entries are appended, so PATH=/x replaces the inherited PATH.
  // env_entries owns the strings that envp points into, so both must outlive the spawn call.
  if (!command.env.empty()) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                  [&](const std::string& own) { return name_of(own) == name_of(entry); });
      if (!replaced) env_entries.emplace_back(entry);
    }
    env_entries.insert(env_entries.end(), command.env.begin(), command.env.end());
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // A name without a slash is searched on PATH. An ENOENT then gets the "not found in $PATH" text,
  // and any ENOENT gets the act::kNotExist code.
  const bool search = command.program.find('/') == std::string::npos;
  pid_t pid = 0;
  int rc = search ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                  : ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) {
    std::string text = (rc == ENOENT && search)
                           ? fmt::format("exec: {}: executable file not found in $PATH", act::Quote(command.program))
                           : fmt::format("fork/exec {}: {}", command.program, ErrnoText(rc));
    result.error = act::Error(std::move(text), std::string(rc == ENOENT ? act::kNotExist : kStartFailed));
    return result;
  }
  // Without this close the parent would itself hold a writer, and read would never see end of
  // file.
  write_end.reset();  // the child holds its own copy; EOF comes when all copies close

  // A pidfd tells when the child exits; without one (old kernels) poll in slices.
  act::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = Clock::now() + command.timeout;
  bool exited = false;  // exited, not yet reaped (so its group id cannot be reused)
  // Without capture there is no pipe to drain, so end of file counts as reached from the start.
  bool eof = !command.capture;
  std::optional<act::Error> abort;
  char buffer[65536];

  while (!(exited && eof)) {
    auto now = Clock::now();
    if (now >= deadline) {
      act::Log("Command {} timed out after {}, killed", command.program, act::FormatDuration(command.timeout));
      abort = act::Error(fmt::format("timed out after {}", act::FormatDuration(command.timeout)),
                         std::string(act::kTimeout));
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    // When the pipe is still open it is always fds[0]; the read check below relies on this order
    // and tests !eof first.
    if (!eof) fds[n++] = {read_end.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    Clock::duration wait = deadline - now;
    if (!exited && pidfd.get() < 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(20));
    int ready = ::poll(fds, n, PollMillis(wait));
    // On EINTR, ready stays negative, so nothing is read but the waitid check below still runs.
    if (ready < 0 && errno != EINTR) {
      abort = act::Error(fmt::format("poll: {}", ErrnoText(errno)));
      break;
    }
    // POLLHUP and POLLERR also lead to a read, so a read returning 0 or failing marks end of file
    // and the pipe stops being polled.
    if (!eof && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
        // The limit is checked after appending, so the output can end up to one buffer (64 KiB)
        // past kMaxCommandOutput.
        if (result.output.size() > kMaxCommandOutput) {
          act::Log("Command {} wrote more than {} bytes, killed", command.program, kMaxCommandOutput);
          abort = act::Error(fmt::format("output exceeds {} MiB", kMaxCommandOutput >> 20));
          break;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (!exited) {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie, so its pid, and with it its group id, cannot be reused
      // before the kill below. The check runs on every pass, whether or not the pidfd reported.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        // Whatever the program left running in its group goes with it, so a
        // leftover holding the output pipe cannot keep the run open.
        ::kill(-pid, SIGKILL);
      }
    }
  }
  // On a time-out or overlong output the whole group is killed, the child included, so the
  // blocking waitpid below returns.
  if (abort) ::kill(-pid, SIGKILL);

  int status = 0;
  // Reaps the child, retrying only when interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An abort's error is kept over the exit status, which would only report the kill.
  if (abort) {
    result.error = std::move(abort);
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.error = act::Error(ExitText(status), std::string(kExitStatus));
  }
  return result;
}

}  // namespace document
