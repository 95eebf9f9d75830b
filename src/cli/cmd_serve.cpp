#include <unistd.h>

#include <cstdio>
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
#include "metrics/metrics.h"
#include "pathguard/pathguard.h"
#include "store/db.h"
#include "store/schema.h"
#include "web/server.h"

namespace cli {
namespace {

// The built-in web server, when web.listen is set.
std::unique_ptr<web::Server> StartWeb(const config::Config& cfg, std::shared_ptr<store::DB> db) {
  if (cfg.Web.Listen.empty()) return nullptr;
  web::ServerOptions options;
  options.listen = cfg.Web.Listen;
  options.hub = cfg.Web.Hub;
  options.key = cfg.Web.Key;
  options.hub_key = cfg.Tidewell.APIKey;
  options.channel = cfg.Tidewell.Channel;
  options.db = std::move(db);
  options.wiki_root = cfg.WikiRoot;
  auto server = web::Server::Start(std::move(options));
  if (!server) {
    act::Log("Failed to start web server: {}", server.error());
    std::exit(1);
  }
  act::Log("Web server listening on {} (hub: {})", (*server)->BaseURL(), cfg.Web.Hub);
  return std::move(*server);
}

// Counts the model requests and tokens of one kind of client.
openai::Option CountModelCalls(std::string client) {
  return openai::WithCallObserver([client = std::move(client)](const openai::Message* reply) {
    metrics::CountModelCall(client, reply ? "ok" : "error");
    if (reply && reply->Usage) {
      metrics::CountModelTokens(client, reply->Usage->PromptTokens, reply->Usage->CompletionTokens);
    }
  });
}

// Once, at start, on the terminal: every later line goes to the log only.
void PrintBanner(const config::Config& cfg, const web::Server* server) {
  std::string out;
  out += fmt::format("vela serve: log in {}\n",
                     cfg.Logging.path.empty() ? std::string("standard error") : cfg.Logging.path + "/log");
  out += fmt::format("vela serve: joining the hub at {} as {} in {}\n", cfg.Tidewell.WsURL, cfg.Tidewell.Username,
                     cfg.Tidewell.Channel);
  if (server) {
    out += fmt::format("vela serve: chat page {}/ , knowledge page {}/knowledge{}\n", server->BaseURL(),
                       server->BaseURL(), cfg.Web.Hub ? fmt::format(" , built-in hub {}/ws", server->BaseURL()) : "");
  } else {
    out += "vela serve: no web pages (web.listen is empty)\n";
  }
  if (cfg.OpenAI.APIKey.empty()) {
    out += "vela serve: warning: no model key is set (openai.api_key, from OPENAI_API_KEY); the model clients "
           "cannot start without one. A local OpenAI-compatible server (OPENAI_BASE_URL) takes any non-empty key.\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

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

    // The web server (and with it the built-in hub) comes up before the
    // agent dials the hub, so the first dial finds it.
    std::unique_ptr<web::Server> webServer = StartWeb(cfg, db);
    PrintBanner(cfg, webServer.get());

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
    processor_options.clientOptions.push_back(CountModelCalls("knowledge_agent"));
    std::shared_ptr<knowledge::KnowledgeProcessor> processor =
        knowledge::NewKnowledgeProcessor(cfg, db, std::move(processor_options));
    // The knowledge page searches with the chat's own search tool.
    if (webServer) {
      webServer->SetSearch([tool = knowledge::NewKnowledgeSearchTool(processor)](std::stop_token stop,
                                                                                 const std::string& query) {
        return tool.Exec(stop, nlohmann::json{{"query", query}}.dump());
      });
    }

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
    agent_options.clients.client_options.push_back(CountModelCalls("chat"));
    auto agent = std::make_unique<hub::AgentService>(cfg, std::move(toolbox), agent_options);
    auto ran = agent->Run();
    // Session threads still running are cancelled and joined here.
    agent.reset();
    webServer.reset();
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
