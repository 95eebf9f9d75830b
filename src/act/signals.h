// Process stop signals as a stop token.
//
// InstallStopSignals blocks SIGINT and SIGTERM in the calling thread — call
// it first in main, before any thread starts, so every thread inherits the
// mask — and starts one watcher thread that waits for them. The first such
// signal requests stop on the process-wide stop source.
//
// Thread-safety: StopSignalToken may be called from any thread; InstallStopSignals once, from main.
#pragma once

#include <stop_token>

namespace act {

void InstallStopSignals();
std::stop_token StopSignalToken();

}  // namespace act
