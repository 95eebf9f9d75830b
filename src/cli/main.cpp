// vela — the knowledge-base agent of the team chat.
#include <cstdio>
#include <cstdlib>

#include "act/signals.h"
#include "cli/app.h"

namespace {

// A process started by the sandbox runner carries these three variables; it
// becomes the sandbox child and never parses a command line.
bool SandboxChildRequested() {
  return std::getenv("LOOMWORK_SANDBOX_DIR") != nullptr && std::getenv("LOOMWORK_SANDBOX_CMD") != nullptr &&
         std::getenv("LOOMWORK_SANDBOX_CFG") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (SandboxChildRequested()) {
    std::fputs("sandbox child: not available in this build\n", stderr);
    return 125;
  }
  act::InstallStopSignals();
  return cli::RunApp(argc, argv);
}
