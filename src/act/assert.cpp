/*
 * Converts errors to exceptions and back. Raise throws a Failure. CurrentFailure, called inside a
 * catch handler, sorts the active exception into an Error and reports it. Report logs it at level
 * 1 and adds stack frames at level 2 or higher.
 */
#include "act/assert.h"

#include <nlohmann/json.hpp>

#include "act/log.h"

namespace act {

void Raise(Error error) { throw Failure(std::move(error)); }

void Report(const Error& error) {
  const std::uint8_t level = ReportLevel();
  if (level == 0 || !LogWriter()) return;
  std::string report = error.text();
  report += '\n';
  if (level >= 2) {
    for (const std::string& frame : Trace(1)) {
      report += "- ";
      report += frame;
      report += '\n';
    }
  }
  LogText(report);
}

Error CurrentFailure() {
  Error error;
  try {
    // Rethrows the active exception, so this must only run while one is being handled.
    throw;
  } catch (const Failure& f) {
    error = f.error();
  } catch (const nlohmann::json::exception& e) {
    error = Error(e.what());
  } catch (const std::exception& e) {
    error = Error(e.what());
  } catch (...) {
    error = Error("unknown failure");
  }
  Report(error);
  return error;
}

}  // namespace act
