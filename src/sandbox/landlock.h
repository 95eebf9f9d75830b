// Landlock file-access rules for the sandbox child (internal to this module).
#pragma once

#include <string>
#include <vector>

#include "act/error.h"

namespace sandbox {

enum Access : unsigned { kRead = 1, kWrite = 2, kExec = 4 };

struct AccessRule {
  std::string path;  // inside the sandbox's root
  unsigned access = 0;  // Access bits
};

// The best Landlock ABI the kernel offers; 0 when it offers none.
int LandlockAbi();

// Restricts the calling process and its future children to `rules` at ABI
// min(want, best) (want 0: best). Rights that the ABI in use cannot express
// stay unrestricted. Returns the ABI applied, 0 when Landlock is unavailable
// (nothing applied). Paths that do not exist are skipped. The caller must
// have set no_new_privs.
act::Result<int> ApplyLandlock(int want, const std::vector<AccessRule>& rules);

}  // namespace sandbox
