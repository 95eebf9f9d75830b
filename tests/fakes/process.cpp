/*
 * Starts a program with posix_spawn, with its standard input on /dev/null and its standard output
 * and error going to two fresh files made by mkstemp. Wait polls waitpid with WNOHANG every few
 * milliseconds through WaitFor and keeps the first status it gets, so later calls return that
 * status without touching the pid again. The destructor kills a child that has not been reaped,
 * waits up to 10s for it, then deletes both files. Run chains construction, one bounded Wait and
 * reading both files.
 */
#include "fakes/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "fakes/temp_dir.h"

extern char** environ;

namespace fakes {

Process::Process(std::vector<std::string> argv, std::string cwd, std::vector<std::string> env) {
  // mkstemp rewrites the XXXXXX in place, so the templates must be writable arrays, not string
  // literals.
  char out_tmpl[] = "/tmp/vela-proc-out-XXXXXX";
  char err_tmpl[] = "/tmp/vela-proc-err-XXXXXX";
  int out_fd = mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  out_path_ = out_tmpl;
  err_path_ = err_tmpl;

  std::vector<std::string> envs;
  // The child sees the parent's whole environment followed by the extra entries, so a name set in
  // both appears twice.
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const std::string& e : env) envs.push_back(e);
  std::vector<char*> envp;
  // These pointers point into envs and argv, which must keep their size until posix_spawn has run.
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with no blocked signals, whatever the test process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn, unlike posix_spawnp, does no PATH search, so argv[0] must be a path to the
  // program.
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies on descriptors 1 and 2, so the parent closes its copies here.
  close(out_fd);
  close(err_fd);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  WaitFor(
      [&] {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        // Gives the exit status, or 128 plus the signal as a shell reports it: exit(3) gives 3,
        // and SIGKILL (9) gives 137.
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      limit);
  return status_;
}

std::string Process::Stdout() const { return TempDir::Read(out_path_); }
std::string Process::Stderr() const { return TempDir::Read(err_path_); }

RunResult Run(std::vector<std::string> argv, std::string cwd, std::vector<std::string> env,
              std::chrono::milliseconds limit) {
  Process p(std::move(argv), std::move(cwd), std::move(env));
  RunResult r;
  // The status is -1 when the child did not end within limit; the destructor of p then kills it.
  r.status = p.Wait(limit).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace fakes
