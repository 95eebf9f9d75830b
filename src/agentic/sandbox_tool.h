// The knowledge agent's `sandbox` tool: one shell command in a sandbox child,
// its combined output shaped for the model.
//
// Thread-safety: the tool may run calls at the same time; each call gets its
// own copy of the configuration with its own output buffer. The path guard
// is written by newSandboxConfig only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "act/error.h"
#include "openai/tool/tool.h"
#include "sandbox/config.h"

namespace agentic::sandboxtool {

inline constexpr std::size_t kOutputLimit = 65536;
inline constexpr std::size_t kBinaryProbe = 1024;
inline constexpr std::string_view kTruncatedMarker = "\n[... output truncated ...]\n";

struct ExecResult {
  std::string Output;
  int ExitCode = 0;
  bool Truncated = false;

  // {"output":..,"exit_code":..,"truncated":..}; broken UTF-8 shows as U+FFFD.
  std::string ToJSON() const;
};

// "[binary content]" for output with a NUL byte or with four invalid UTF-8
// bytes in its first 1024 bytes; otherwise the output, or when longer than
// the limit (at least 1024) its head, the marker and its tail, together
// exactly the limit (give or take one byte of an odd split).
std::pair<std::string, bool> Truncate(std::string_view output, std::size_t limit);

// Exit code 0 for a successful run, the command's status (or -1 for a
// signal) for a command that ran and failed; any other run error is passed
// on. Output and flag come from Truncate.
act::Result<ExecResult> ParseExecResult(const act::Status& run, std::string_view output, std::size_t limit);

// The `sandbox` tool bound to `config` (its streams are ignored: every call
// collects standard output and error into one buffer, in write order, with
// the null device as input).
openai::tool::Tool New(sandbox::Config config);

// A sandbox call of the service ends after this long: the whole process tree
// is killed and the tool answers "command timed out after 600 seconds".
inline constexpr int kServiceTimeout = 600;

// The choices the service's configuration makes for its sandbox.
struct ServiceOptions {
  // sandbox.network: host. The commands share the host's network (loopback
  // services, private ranges, the cloud metadata address included) instead
  // of a namespace of their own with only loopback.
  bool hostNetwork = false;
  int timeout = kServiceTimeout;  // seconds
};

// The service's sandbox: fills the path guard with `wikiRoot` (and marks its
// `raw/` read-only for the file tools, see pathguard::AddReadOnly) and grants
// the wiki root read-write-execute with its `raw/` (created when missing)
// read-only; /usr, /bin, /lib, /lib64 read-execute; the four basic devices
// read-write; seven /etc files read-only; a network namespace of its own with
// only loopback unless `options.hostNetwork`; the resource limits of
// sandbox::Limits; the time bound of `options.timeout`.
sandbox::Config newSandboxConfig(const std::string& wikiRoot, const ServiceOptions& options = {});

}  // namespace agentic::sandboxtool
