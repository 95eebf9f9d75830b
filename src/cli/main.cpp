// vela — the knowledge-base agent of the team chat.
#include "act/signals.h"
#include "cli/app.h"
#include "sandbox/child.h"

int main(int argc, char** argv) {
  // A process started by the sandbox runner carries the three sandbox
  // variables: it becomes the sandbox child and never parses a command line.
  if (sandbox::ChildRequested()) sandbox::RunChild();
  act::InstallStopSignals();
  return cli::RunApp(argc, argv);
}
