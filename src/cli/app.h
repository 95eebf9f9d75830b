// The vela command line: the command table, the global option and the exit
// status. main() only wires the process and calls RunApp.
#pragma once

#include <string>

#include "act/error.h"

namespace cli {

// Parses the command line and runs the command; returns the exit status.
// A command's error is printed as "ERROR: <text>" on standard error (status 1).
int RunApp(int argc, char** argv);

// "V<build>.<rev7>", fixed at build time.
std::string verinfo();

act::Status versionAction();
act::Status serveAction(const std::string& config_path);
act::Status backfillDocLinksAction(const std::string& config_path);
// Embeds every page that lacks a current vector, oldest first.
act::Status backfillEmbeddingsAction(const std::string& config_path);

}  // namespace cli
