/*
 * Formats the version as V<build>.<revision> from generated build macros and prints it on standard
 * output.
 */
#include <cstdio>

#include <fmt/format.h>

#include "cli/app.h"
#include "cli/version_gen.h"

namespace cli {

std::string verinfo() { return fmt::format("V{}.{}", VELA_BUILD, VELA_REVISION); }

act::Status versionAction() {
  std::fputs((verinfo() + "\n").c_str(), stdout);
  return {};
}

}  // namespace cli
