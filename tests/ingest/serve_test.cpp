// The real vela binary with a drop directory and a git repository
// configured: both kinds of source are registered, and SIGTERM stops the
// scanners in order.
#include <signal.h>

#include <gtest/gtest.h>

#include "fakes/fake_hub.h"
#include "fakes/fake_model.h"
#include "fakes/process.h"
#include "ingest_env.h"

namespace {

using namespace ingest_test;
using namespace std::chrono_literals;

TEST(Serve, RegistersDroppedAndGitSourcesAndStopsOnSigterm) {
  fakes::TempDir dir;
  fakes::FakeHub hub("vela-pid");
  fakes::FakeModel model;
  GitRemote remote(dir.path());
  remote.Write("guide.md", "# Guide\n\nfrom git\n");
  remote.Commit();
  dir.Write("drop/dropped.md", "# Dropped\n\nfrom the drop directory\n");
  fs::create_directories(dir / "app");
  fs::create_symlink(kLib, dir / "app/lib");
  dir.Write("app/config.yaml", "openai:\n  api_key: mk\n  base_url: " + model.BaseURL() +
                                   "\n  model: m\n"
                                   "tidewell:\n  ws_url: " + hub.ws_url() +
                                   "\n  api_key: k\n  channel: \"#team\"\n  username: Vela\n"
                                   "lib_dir: lib\nsystem_prompt: be brief\nknowledge_prompt: curate\ndatabase:\n  path: kb.db\n"
                                   "document_scan_dir: ../drop\ndocument_scan_interval: 1\n"
                                   "git_repos:\n  - url: " + remote.bare.string() +
                                   "\n    branch: main\n    pull_interval: 1\n");
  fakes::Process vela({VELA_BINARY, "-c", "config.yaml", "serve"}, (dir / "app").string());
  const fs::path log_file = dir / "app/logs/log";
  ASSERT_TRUE(hub.WaitUntil([](const auto& all) { return !all.empty(); }, 60s))
      << vela.Stderr() << fakes::TempDir::Read(log_file);

  auto db = store::DB::Open((dir / "app/kb.db").string());
  auto count = [&](const std::string& type) -> std::int64_t {
    auto rows = (*db)->Query("SELECT COUNT(*) AS n FROM knowledge_sources WHERE type = ?", {type});
    return rows && !rows->records.empty() ? rows->records[0].Int("n") : -1;
  };
  ASSERT_TRUE(db);
  EXPECT_TRUE(fakes::WaitFor([&] { return count("git") == 1 && count("document") == 1; }, 30s))
      << fakes::TempDir::Read(log_file);
  EXPECT_FALSE(fs::exists(dir / "drop/dropped.md"));

  vela.Signal(SIGTERM);
  EXPECT_EQ(vela.Wait(30s), 0) << vela.Stderr();
  std::string log = fakes::TempDir::Read(log_file);
  auto doc_stopped = log.find("Document scanner stopped\n");
  auto git_stopped = log.find("Git scanner stopped\n");
  ASSERT_NE(doc_stopped, std::string::npos) << log;
  ASSERT_NE(git_stopped, std::string::npos) << log;
  EXPECT_LT(doc_stopped, git_stopped);
  EXPECT_NE(log.find("Git scanner stopping for repo: docs\n"), std::string::npos);
}

}  // namespace
