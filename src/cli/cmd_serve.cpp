#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "act/assert.h"
#include "act/log.h"
#include "act/signals.h"
#include "agentic/fs_tool.h"
#include "cli/app.h"
#include "config/config.h"
#include "docserver/server.h"
#include "document/convert.h"
#include "hub/agent_service.h"
#include "ingest/document_scanner.h"
#include "ingest/git_scanner.h"
#include "knowledge/processor.h"
#include "knowledge/tools.h"
#include "pathguard/pathguard.h"
#include "store/db.h"
#include "store/schema.h"

namespace cli {
act::Status serveAction(const std::string& config_path) {
  return act::Catch([&] {
    // 1. Configuration; from here on the log goes to the rotating logger.
    const config::Config cfg = act::Ensure(config::LoadConfig(config_path));

    // 2.
    act::Log("Starting Unified Agent...");
    act::Log("  Channel: {}", cfg.Tidewell.Channel);
    act::Log("  Username: {}", cfg.Tidewell.Username);
    act::Log("  Model: {}", cfg.OpenAI.Model);

    // 3. The database closes when `db` goes out of scope.
    auto opened = store::DB::Open(cfg.Database.Path);
    if (!opened) {
      act::Log("Failed to open database: {}", opened.error());
      std::exit(1);
    }
    std::shared_ptr<store::DB> db = *opened;

    // 4.
    if (auto st = store::initDatabase(*db); !st) {
      act::Log("Failed to initialize database: {}", st.error());
      std::exit(1);
    }
    act::Log("Database initialized successfully");

    // 5.
    store::resetStaleProcessing(*db);

    // 6.
    if (auto st = db->Ping(); !st) {
      act::Log("Failed to ping database: {}", st.error());
      std::exit(1);
    }
    act::Log("Database connection established");

    // Rows and the knowledge agent name files relative to the wiki root, and
    // the file tools resolve relative paths against the working directory.
    if (::chdir(cfg.WikiRoot.c_str()) != 0) {
      act::Raise(act::Error(fmt::format("chdir {}: {}", cfg.WikiRoot, std::strerror(errno))));
    }

    // The file tools of the chat sessions may touch the wiki root only. (The
    // knowledge agent's sandbox configuration sets the same guard.)
    if (auto st = pathguard::Init({cfg.WikiRoot}); !st) act::Raise(st.error());
    // They may read the sources and the database but never write them: a
    // planted git hook would run at the next scan, an overwritten database
    // loses every index row.
    const std::string& db_file = cfg.Database.Path;
    if (auto st = pathguard::AddReadOnly({cfg.WikiRoot + "/raw", db_file, db_file + "-wal", db_file + "-shm", db_file + "-journal"}); !st) {
      act::Raise(st.error());
    }

    // 7. The knowledge processor starts its own threads. (Building the
    // agent's sandbox configuration sets the path guard once more, to the
    // same wiki root.)
    knowledge::ProcessorOptions processor_options;
    if (cfg.KnowledgePollMillis > 0) {
      processor_options.pollInterval = std::chrono::milliseconds(cfg.KnowledgePollMillis);
      processor_options.embeddingPollerOptions.period = std::chrono::milliseconds(cfg.KnowledgePollMillis);
    }
    processor_options.requests.sessionUser = hub::GetSessionUserID;
    std::shared_ptr<knowledge::KnowledgeProcessor> processor =
        knowledge::NewKnowledgeProcessor(cfg, db, std::move(processor_options));

    // 8: the converter scripts and their Python environment live in lib_dir.
    document::SetProjectRoot(cfg.LibDir);

    // 9: the scanners hand their work over through pending rows only. The git
    // scanner's start runs the first sync of every repository.
    ingest::DocumentScanner document_scanner(cfg, db);
    document_scanner.Start();
    ingest::GitScanner git_scanner(cfg, db);
    git_scanner.Start();

    // 10: the download server of the documents under the wiki root; it stops
    // when `doc_server` goes, after the hub connection has ended.
    std::unique_ptr<docserver::DocServer> doc_server = docserver::StartDocServer(cfg);

    // 11: the hub connection runs in the foreground until a stop signal.
    // Every chat session gets the knowledge tools, then the file tools.
    hub::Toolbox toolbox;
    toolbox.knowledge = knowledge::ChatTools(processor);
    toolbox.files = agentic::fs::All();
    hub::AgentOptions agent_options;
    agent_options.signal = act::StopSignalToken();
    auto agent = std::make_unique<hub::AgentService>(cfg, std::move(toolbox), agent_options);
    auto ran = agent->Run();
    // Session threads still running are cancelled and joined here.
    agent.reset();
    if (!ran) {
      // 12: stop the scanners, then the processor. Its threads are joined
      // before the exit, so none of them runs while the process tears down.
      document_scanner.Stop();
      git_scanner.Stop();
      processor->Stop();
      processor.reset();
      act::Log("Agent failed: {}", ran.error());
      std::exit(1);
    }

    // 13: stop the scanners, the git scanner waiting for its repository
    // threads, and the download server; the database closes on the way out.
    // The processor is not awaited: its threads are cancelled and joined when
    // it goes out of scope, and a source under way stays 'processing' until
    // the next start resets it.
    document_scanner.Stop();
    git_scanner.Stop();
    doc_server.reset();
  });
}

}  // namespace cli
