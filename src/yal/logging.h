// Process-wide logging state: the installed handler, the debug flag, the
// trace level and the clock that stamps entries.
//
// Before InitLogging no handler is installed and entries go to standard
// error. InitLogging is called once at start-up; ResetLogging exists so that
// tests can uninstall the handler (joining its housekeeping thread).
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "act/error.h"
#include "act/gofmt.h"
#include "yal/config.h"
#include "yal/handler.h"

namespace yal {

// Installs the handler for `config` and sets the debug flag and trace level.
// A log directory that cannot be used for lack of permission falls back to
// standard error, unless `debug` is set: then, as for every other failure,
// the error is returned and the installed handler stays as it was.
act::Status InitLogging(const LogConfig& config);

// Uninstalls and closes the handler (also those replaced after a permission
// failure) and restores the defaults: no debug, trace 0, the system clock.
void ResetLogging();

// Setters of the process-wide flags; Trace levels above 2 count as 2.
void Debug(bool on);
void Trace(std::uint8_t level);
bool DebugEnabled();
std::uint8_t TraceLevel();

// Replaces the clock that stamps entries and names rotated files (tests);
// nullptr restores the system clock.
void SetClock(std::function<act::SystemTime()> clock);
act::SystemTime Now();

std::shared_ptr<Handler> InstalledHandler();
void InstallHandler(std::shared_ptr<Handler> handler);

// The call stack outside the logging code, innermost first, as
// "(file:line) function" texts; at most `max` frames (0: all).
std::vector<std::string> Frames(std::size_t max = 0);

// The error report of the rotating handler: "ERROR: yal: <error>" on standard
// error. A permission failure closes `handler` and, when it is the installed
// one, replaces it by a rotating handler in $TMPDIR (or /tmp) with default
// split and keep, or by none when that fails too. Any other failure is
// followed by the call stack. Must not be called under the handler's lock.
void onErr(const act::Error& error, rotatedHandler* handler);

// Writes all bytes to a descriptor; false on failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace yal
