// What the ingest tests share: a wiki root, a drop directory and a real
// SQLite database in a temporary directory, a thread-safe log capture, and
// real git repositories (a bare one as the remote, a work tree to commit in).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "act/log.h"
#include "config/config.h"
#include "document/command.h"
#include "document/convert.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "store/db.h"
#include "store/schema.h"

namespace ingest_test {

namespace fs = std::filesystem;

const std::string kLib = VELA_LIB_DIR;
const fs::path kFixtures = VELA_FIXTURES_DIR;

// A temporary wiki root with a drop directory and a database; the log goes
// to `log` while the object lives.
class IngestEnv {
 public:
  IngestEnv() {
    act::SetLogWriter(log);
    document::SetProjectRoot(kLib);
    cfg.WikiRoot = (dir / "wiki").string();
    cfg.DocumentScanDir = (dir / "drop").string();
    cfg.DocumentScanInterval = 300;
    fs::create_directories(cfg.WikiRoot);
    auto opened = store::DB::Open((dir / "knowledge.db").string());
    EXPECT_TRUE(opened) << opened.error().text();
    db = *opened;
    auto init = store::initDatabase(*db);
    EXPECT_TRUE(init) << init.error().text();
    // Durability is not under test; without it each insert does not wait
    // for the disk.
    EXPECT_TRUE(db->Exec("PRAGMA synchronous = OFF"));
  }
  ~IngestEnv() {
    act::SetLogWriter(act::StderrSink());
    document::SetProjectRoot("");
  }

  std::vector<store::Record> Rows(const std::string& sql, const std::vector<store::Value>& args = {}) const {
    auto rows = db->Query(sql, args);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? rows->records : std::vector<store::Record>{};
  }
  std::int64_t Count(const std::string& where = "1=1") const {
    auto rows = Rows("SELECT COUNT(*) AS n FROM knowledge_sources WHERE " + where);
    return rows.empty() ? -1 : rows[0].Int("n");
  }
  fs::path Wiki(const std::string& relative) const { return fs::path(cfg.WikiRoot) / relative; }

  fakes::TempDir dir;
  config::Config cfg;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<fakes::LogCapture> log = std::make_shared<fakes::LogCapture>();
};

// Runs git for the test itself (author set, no user configuration).
inline std::string Git(const fs::path& dir, std::vector<std::string> args) {
  document::Command command;
  command.program = "git";
  command.args = std::move(args);
  command.dir = dir;
  command.env = {"GIT_AUTHOR_NAME=Tester", "GIT_AUTHOR_EMAIL=t@example.org", "GIT_COMMITTER_NAME=Tester",
                 "GIT_COMMITTER_EMAIL=t@example.org", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  auto result = document::RunCommand(command);
  EXPECT_TRUE(result.ok()) << "git " << command.args[0] << ": " << (result.error ? result.error->text() : "")
                           << "\n" << result.output;
  return result.output;
}

// A bare repository (the remote) and a work tree that pushes to it.
class GitRemote {
 public:
  explicit GitRemote(const fs::path& root, const std::string& name = "docs") {
    bare = root / "remote" / (name + ".git");
    work = root / ("work-" + name);
    fs::create_directories(bare);
    fs::create_directories(work);
    Git(bare, {"init", "-q", "--bare", "-b", "main"});
    Git(work, {"init", "-q", "-b", "main"});
    Git(work, {"remote", "add", "origin", bare.string()});
  }
  // Writes a file of the work tree (parents made).
  void Write(const std::string& relative, const std::string& content) const {
    fs::create_directories((work / relative).parent_path());
    std::FILE* f = std::fopen((work / relative).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  // Commits everything and pushes; returns the new head.
  std::string Commit(const std::string& message = "change") const {
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", message});
    Git(work, {"push", "-q", "origin", "main"});
    std::string head = Git(work, {"rev-parse", "HEAD"});
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return head;
  }

  fs::path bare;
  fs::path work;
};

}  // namespace ingest_test
