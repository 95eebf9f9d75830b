/*
 * Sends each log entry to standard error after removing its kBasename attribute under the entry's
 * lock.
 */
#include <unistd.h>

#include <mutex>

#include "yal/handler.h"
#include "yal/logging.h"

namespace yal {

void stderrHandler::Emit(LogItem& entry) {
  {
    std::unique_lock lock(entry.mu);
    entry.Attr.erase(std::string(kBasename));
  }
  writeAll(STDERR_FILENO, entry.Format());
}

}  // namespace yal
