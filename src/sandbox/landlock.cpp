/*
 * Restricts file access of the calling process with the kernel's Landlock system calls, invoked
 * directly by number. LandlockAbi asks the kernel for its best ABI. ApplyLandlock settles on the
 * ABI to use and builds a ruleset that handles every filesystem right that ABI knows, plus scoping
 * from ABI 6. It adds one path-beneath rule per openable path, translating kRead, kWrite and kExec
 * through Rights, then restricts itself. Rights the chosen ABI does not handle are masked off
 * before reaching the kernel.
 */
#include "sandbox/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sandbox {
namespace {

// The kernel's interface, spelled out so that older headers still build.
constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

std::uint64_t HandledFs(int abi) {
  // Bits 0 through 12, Execute through MakeSym, form the ABI 1 set; ABIs 2, 3 and 5 add one right
  // each, so ABI 4 handles bits 0 to 14.
  std::uint64_t fs = (1ULL << 13) - 1;
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  return fs;
}

// The rights a rule may grant on a path that is not a directory.
constexpr std::uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

std::uint64_t Rights(unsigned access) {
  std::uint64_t r = 0;
  if (access & kRead) r |= kFsReadFile | kFsReadDir;
  if (access & kWrite) {
    // kWrite grants creation and removal but never MakeChar or MakeBlock, which are handled, so
    // device nodes cannot be created under any rule.
    r |= kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeDir | kFsMakeReg | kFsMakeSock | kFsMakeFifo |
         kFsMakeSym | kFsRefer | kFsTruncate | kFsIoctlDev;
  }
  if (access & kExec) r |= kFsExecute;
  return r;
}

}  // namespace

int LandlockAbi() {
  // A null attribute, size 0 and the version flag ask for the highest ABI number instead of
  // creating a ruleset; any error reads as 0.
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

act::Result<int> ApplyLandlock(int want, const std::vector<AccessRule>& rules) {
  int abi = LandlockAbi();
  if (abi <= 0) return 0;
  // want only lowers the ABI: with best 4, want 2 gives 2, while want 0 or 6 gives 4.
  if (want > 0 && want < abi) abi = want;

  RulesetAttr attr{};
  attr.handled_access_fs = HandledFs(abi);
  // Below ABI 6 only the first member is passed, so the kernel is never handed the later fields.
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 6) {
    // A sandbox that shares the host's network must not reach the host's
    // abstract UNIX sockets or signal processes outside its domain.
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return act::Fail(act::Errorf("landlock ruleset: {}", std::strerror(errno)));

  for (const AccessRule& rule : rules) {
    int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    // A path that cannot be opened is skipped rather than failing the ruleset.
    if (fd < 0) continue;
    struct stat st {};
    ::fstat(fd, &st);
    PathBeneathAttr pb{};
    // Masking by the handled set drops what the ABI cannot express; kWrite at ABI 1 loses Refer,
    // Truncate and IoctlDev.
    pb.allowed_access = Rights(rule.access) & attr.handled_access_fs;
    // For a file, kWrite narrows to WriteFile plus whichever of Truncate and IoctlDev are handled,
    // e.g. WriteFile and Truncate at ABI 3.
    if (!S_ISDIR(st.st_mode)) pb.allowed_access &= kFileRights;
    pb.parent_fd = fd;
    // A rule left with no rights, such as access 0, adds nothing and counts as success.
    long rc = pb.allowed_access == 0 ? 0 : syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &pb, 0);
    // errno is saved before close so the reported error is the one from add_rule.
    int err = errno;
    ::close(fd);
    if (rc < 0) {
      ::close(ruleset);
      return act::Fail(act::Errorf("landlock rule for {}: {}", rule.path, std::strerror(err)));
    }
  }
  // The ruleset descriptor is closed whether or not the restriction took effect.
  long rc = syscall(SYS_landlock_restrict_self, ruleset, 0);
  int err = errno;
  ::close(ruleset);
  if (rc < 0) return act::Fail(act::Errorf("landlock restrict: {}", std::strerror(err)));
  return abi;
}

}  // namespace sandbox
