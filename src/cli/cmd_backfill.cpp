/*
 * Loads the configuration and runs the document-link backfill, telling it whether standard error
 * is a terminal; failures come back as the returned status.
 */
#include <unistd.h>

#include "act/assert.h"
#include "act/log.h"
#include "cli/app.h"
#include "config/config.h"
#include "docserver/backfill.h"

namespace cli {

act::Status backfillDocLinksAction(const std::string& config_path) {
  return act::CatchResult([&]() -> act::Status {
    const config::Config cfg = act::Ensure(config::LoadConfig(config_path));
    act::Log("Loading config from: {}", cfg.file);
    return docserver::BackfillDocLinks(cfg, ::isatty(STDERR_FILENO) == 1);
  });
}

}  // namespace cli
