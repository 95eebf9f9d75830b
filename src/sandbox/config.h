// The sandbox configuration: what a sandboxed command may see and do.
//
// A Config travels to the sandbox child as compact JSON (ToJSON / FromJSON).
// The JSON form is a wire format between the runner and the child: members in
// declaration order, path sets as sorted arrays ([] when empty), empty lists
// other than path sets as null, the resource limits last. The three streams
// stay on the runner's side.
//
// Thread-safety: a plain value. The streams are shared by every run that uses
// the same Config, so runs with one Config must not overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace sandbox {

// A set of host paths, kept in ascending byte order.
using PathSet = std::set<std::string>;

struct Mount {
  std::string Src;  // host path
  std::string Dst;  // path inside the sandbox
  bool Write = false;
  bool Exec = false;
};

struct PortMapping {
  std::string Proto;
  int Src = 0;
  int Dst = 0;
};

struct OutboundRule {
  bool Allow = false;
  std::vector<std::string> Block;
};

struct InboundRule {
  std::string Bind;
  std::vector<PortMapping> Ports;
};

struct NetworkConfig {
  // Share the host's network instead of a new (loopback-only) namespace.
  bool Bypass = false;
  OutboundRule Outbound;
  InboundRule Inbound;
};

// Receives the bytes a sandboxed command writes. Write is called from the
// thread that runs the command (RunContext's caller), never concurrently.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// A Writer that keeps everything in memory.
class BufferWriter : public Writer {
 public:
  void Write(std::string_view bytes) override { data_.append(bytes); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Resource limits of the sandboxed command; 0 leaves one unlimited.
// Processes bounds the tasks of the sandbox's PID namespace (the kernel's
// per-namespace pid_max where it has one, at least 300) and the user's
// process count (not enforced by the kernel when the user is the host's root).
struct Limits {
  std::int64_t AddressSpace = std::int64_t{4} << 30;  // bytes of virtual memory per process
  int Processes = 1024;
  std::int64_t FileSize = std::int64_t{1} << 30;  // bytes per file written
  int CpuSeconds = 600;                           // per process
};

struct Config {
  // Landlock ABI to aim at; 0 means the best the kernel offers.
  int AbiVer = 0;
  // The command's complete environment, "name=value" entries.
  std::vector<std::string> Environ;
  std::string HomeDir;
  std::vector<Mount> Mounts;
  NetworkConfig Network;
  bool PrivateTmp = false;
  PathSet RoPaths;
  PathSet RoxPaths;
  PathSet RwPaths;
  PathSet RwxPaths;
  // The argv prefix that runs the command text; empty means {"/bin/sh", "-c"}.
  std::vector<std::string> Shell;
  // Seconds; 0 means no limit.
  int Timeout = 0;
  sandbox::Limits Limits;

  // Standard input as a file descriptor the runner does not own; -1 is the
  // null device.
  int Stdin = -1;
  // Output sinks; null discards. When Stdout and Stderr are the same object
  // both streams share one pipe, so the bytes arrive in the order written.
  std::shared_ptr<Writer> Stdout;
  std::shared_ptr<Writer> Stderr;
};

// The compact JSON form handed to the child.
std::string ToJSON(const Config& config);
// Parses the JSON form; streams are left unset.
act::Result<Config> FromJSON(std::string_view text);

}  // namespace sandbox
