// The sandbox runner: runs one shell command in a sandbox child.
//
// RunContext re-executes the program's own file (/proc/self/exe) with no
// arguments and exactly three environment variables (the temporary
// directory, the command text and the configuration JSON), in new user, PID
// and mount namespaces and, unless Network.Bypass, a new network namespace.
// The program's main must call ChildRequested()/RunChild() (child.h) first
// thing so that this re-executed copy becomes the child.
//
// Besides those variables the child gets its three standard streams and one
// status pipe on descriptor 3 through which it reports how the command ended
// (and setup failures and log lines); the child, being PID 1 of its namespace,
// cannot die of the command's signal itself, so the pipe carries it.
//
// Thread-safety: RunContext may run on several threads at once with distinct
// Configs; it blocks its caller until the child and everything it started
// have ended.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "sandbox/config.h"

namespace sandbox {

inline constexpr char kEnvDir[] = "LOOMWORK_SANDBOX_DIR";
inline constexpr char kEnvCmd[] = "LOOMWORK_SANDBOX_CMD";
inline constexpr char kEnvCfg[] = "LOOMWORK_SANDBOX_CFG";

// A caller's cancellation: a stop request or a deadline ends the run.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool DeadlinePassed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

// The refusal when the kernel offers no Landlock and the sandbox user would
// be the host's root (the service runs as root): the private mount tree alone
// does not hold a root user in.
inline constexpr char kRootWithoutLandlock[] =
    "sandbox refused: Landlock is not available on this host and the sandbox user would be the host's root; "
    "run vela as its own unprivileged user";

// Replaces the runner's look at the kernel's Landlock ABI (LandlockAbi);
// nullptr restores it. For tests of hosts without Landlock.
void SetLandlockProbe(int (*probe)());

// Checks mount destinations in order; the first bad one is the error.
act::Status CheckMounts(const std::vector<Mount>& mounts);

// Runs `command` in a sandbox child and returns when the child has ended.
// Refuses with kRootWithoutLandlock before starting anything when the caller
// is root and the kernel offers no Landlock.
// Success means the command exited with status 0. A command that ran and
// failed gives an error for which ExitCodeOf has a value ("exit status 3",
// "signal: killed"); a run ended by the context or the Timeout counts as
// killed by a signal. Any other error means the command did not run.
act::Status RunContext(const Context& ctx, const Config& config, std::string_view command);

// The exit status of a command that ran and failed (0..255), -1 when a
// signal ended it, nullopt for an error that is not a command's ending.
std::optional<int> ExitCodeOf(const act::Error& error);

}  // namespace sandbox
