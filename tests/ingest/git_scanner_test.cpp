#include "ingest/git_scanner.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "document/markdown.h"
#include "fakes/process.h"
#include "ingest_env.h"

namespace {

using namespace ingest_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scanner over one repository, with an interval the test chooses.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override { remote_ = std::make_unique<GitRemote>(env_.dir.path()); }

  void UseRepo(const std::string& url) {
    env_.cfg.GitRepos = {{.URL = url, .Branch = "main", .PullInterval = 300}};
  }
  std::unique_ptr<ingest::GitScanner> Scanner(std::chrono::nanoseconds interval = 1h) {
    return std::make_unique<ingest::GitScanner>(env_.cfg, env_.db, ingest::GitScannerOptions{.interval = interval});
  }
  // Starts (first sync included) and stops a scanner: one sync.
  void SyncOnce() {
    auto scanner = Scanner();
    scanner->Start();
    scanner->Stop();
  }
  std::string State() const { return fakes::TempDir::Read(env_.Wiki("raw/git/.docs_state")); }
  // The newest row of a title (rows are only ever inserted).
  store::Record Row(const std::string& title) const {
    auto rows = env_.Rows("SELECT * FROM knowledge_sources WHERE title = ? ORDER BY rowid", {title});
    EXPECT_FALSE(rows.empty()) << title;
    return rows.empty() ? store::Record{} : rows.back();
  }

  IngestEnv env_;
  std::unique_ptr<GitRemote> remote_;
};

TEST_F(GitTest, NoReposConfiguredStartsNothing) {
  ingest::GitScanner scanner(env_.cfg, env_.db);
  scanner.Start();
  scanner.Stop();
  EXPECT_EQ(env_.log->Count("No git repos configured, skipping git scanner\n"), 1u);
  EXPECT_EQ(env_.log->Count("Git scanner stopped\n"), 1u);
  EXPECT_FALSE(fs::exists(env_.Wiki("raw/git")));
}

TEST_F(GitTest, FirstSyncRegistersEveryDocumentAndWritesTheState) {
  remote_->Write("a.md", "# A\n\nalpha\n");
  remote_->Write("docs/b.md", "# B\n\nbeta\n");
  remote_->Write("c.md", "# C\n\ngamma\n");
  remote_->Write("logo.png", "not a document");
  const std::string head = remote_->Commit("three documents");
  UseRepo(remote_->bare.string());

  SyncOnce();

  EXPECT_EQ(State(), head + "\n");
  auto rows = env_.Rows("SELECT * FROM knowledge_sources ORDER BY title");
  ASSERT_EQ(rows.size(), 3u) << env_.log->text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "a.md"}, {"b", "docs/b.md"}, {"c", "c.md"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(want[i].second);
    EXPECT_EQ(row.Str("title"), want[i].first);
    EXPECT_EQ(row.Str("type"), "git");
    EXPECT_EQ(row.Str("source_url"), head);
    EXPECT_EQ(row.Str("added_by"), "git-scanner");
    EXPECT_EQ(row.Str("processing_status"), "pending");
    EXPECT_EQ(row.Str("original_file_path"), "");
    EXPECT_EQ(row.Str("raw_file_path"), "raw/git/" + row.Str("id") + "/" + want[i].first + ".md");
    EXPECT_EQ(row.Str("metadata"), R"({"path":")" + want[i].second + R"(","repo":"docs"})");
    std::string content = fakes::TempDir::Read(remote_->work / want[i].second);
    EXPECT_EQ(fakes::TempDir::Read(env_.Wiki(row.Str("raw_file_path"))),
              "---\ntitle: " + want[i].first + "\nsource: git\nrepo: docs\ncommit: " + head + "\n---\n\n" + content);
    auto hash = ingest::calculateFileHash((env_.Wiki("raw/git/docs") / want[i].second).string());
    EXPECT_EQ(row.Str("content_hash"), *hash);
    EXPECT_THAT(row.Str("id"), StartsWith("git-"));
  }
  const std::string local = env_.Wiki("raw/git/docs").string();
  EXPECT_TRUE(env_.log->Has("Starting git scanner for repo[0]: " + remote_->bare.string() + " -> " + local + "\n"));
  EXPECT_TRUE(env_.log->Has("Cloning repo: " + remote_->bare.string() + " -> " + local + "\n"));
  EXPECT_TRUE(env_.log->Has("Repo docs: first sync, processing all files\n"));
  EXPECT_TRUE(env_.log->Has("Repo docs: processed 3 new files (first sync)\n"));
  EXPECT_TRUE(env_.log->Has("Repo docs: sync completed, all files processed\n"));
  EXPECT_EQ(env_.log->Count("Git scanner stopping for repo: docs\n"), 1u);

  // The next start finds nothing new.
  env_.log->Clear();
  SyncOnce();
  EXPECT_TRUE(env_.log->Has("Fetching repo: docs\n"));
  EXPECT_TRUE(env_.log->Has("Repo docs: current commit " + head + ", previous commit " + head + "\n"));
  EXPECT_TRUE(env_.log->Has("Repo docs: no new commits, skipping\n"));
  EXPECT_EQ(env_.Count(), 3);
}

TEST_F(GitTest, IncrementalSyncOnTheTicker) {
  remote_->Write("keep.md", "kept\n");
  remote_->Write("modify.md", "version one\n");
  remote_->Write("rename-me.md", "moves to a new name\n");
  remote_->Write("docs/old.md", "deleted later, in a folder\n");
  std::FILE* pdf_in = std::fopen((kFixtures / "sample.pdf").c_str(), "rb");
  ASSERT_NE(pdf_in, nullptr);
  std::fclose(pdf_in);
  fs::copy_file(kFixtures / "sample.pdf", remote_->work / "top.pdf");
  const std::string first = remote_->Commit("first");
  UseRepo(remote_->bare.string());
  // A row made before rows recorded their origin.
  ASSERT_TRUE(env_.db->Exec(
      "INSERT INTO knowledge_sources (id, type, original_file_path) VALUES ('git-1', 'git', 'raw/git/git-1/top.pdf')"));
  ASSERT_TRUE(env_.db->Exec(
      "INSERT INTO knowledge_sources (id, type, original_file_path) VALUES ('git-2', 'git', 'raw/git/git-2/xtop.pdf')"));

  auto scanner = Scanner(30ms);
  scanner->Start();
  ASSERT_EQ(State(), first + "\n") << env_.log->text();
  ASSERT_EQ(env_.Count("type = 'git'"), 7);
  auto pdf = Row("top");
  EXPECT_EQ(pdf.Str("original_file_path"), "raw/git/" + pdf.Str("id") + "/top.pdf");
  EXPECT_THAT(fakes::TempDir::Read(env_.Wiki(pdf.Str("raw_file_path"))),
              StartsWith("---\ntitle: top\nsource: document\n"));

  const std::string text = "Intro\n\n\n\n\nEnd of notes\n";
  remote_->Write("new.md", "brand new\n");
  remote_->Write("modify.md", "version two\n");
  fs::rename(remote_->work / "rename-me.md", remote_->work / "renamed.md");
  fs::remove(remote_->work / "docs/old.md");
  fs::remove(remote_->work / "top.pdf");
  remote_->Write("notes.txt", text);
  const std::string second = remote_->Commit("second");

  ASSERT_TRUE(fakes::WaitFor([&] { return State() == second + "\n"; }, 30s)) << env_.log->text();
  scanner->Stop();

  EXPECT_TRUE(env_.log->Has("Repo docs: incremental changes " + first + ".." + second + "\n"));
  EXPECT_TRUE(env_.log->Has("Repo docs: 4 added/modified, 2 deleted\n")) << env_.log->text();
  EXPECT_TRUE(env_.log->Has("Repo docs: processed 3 new/modified files\n"));
  EXPECT_EQ(Row("new").Str("source_url"), second);
  EXPECT_EQ(env_.Count("title = 'modify'"), 2);
  EXPECT_EQ(Row("modify").Str("source_url"), second);
  // The renamed file has the same bytes: nothing new, and its old name is
  // not taken for deleted.
  EXPECT_EQ(env_.Count("title = 'renamed'"), 0);
  EXPECT_EQ(Row("rename-me").Str("processing_status"), "pending");
  EXPECT_TRUE(env_.log->Has("File already processed, skipping: renamed.md\n"));
  // The text file went through the cleanup.
  auto notes = Row("notes");
  EXPECT_NE(document::ConvertTextToMarkdown(text), text);
  EXPECT_EQ(fakes::TempDir::Read(env_.Wiki(notes.Str("raw_file_path"))),
            "---\ntitle: notes\nsource: git\nrepo: docs\ncommit: " + second + "\n---\n\n" +
                document::ConvertTextToMarkdown(text));
  EXPECT_EQ(notes.Str("raw_file_path"), "raw/git/" + notes.Str("id") + "/notes.md");
  // Every row of a deleted file is marked: in a folder, Markdown, PDF, and
  // the row made before origins were recorded; nothing else is.
  for (const std::string& id : std::vector<std::string>{Row("old").Str("id"), Row("top").Str("id"), "git-1"}) {
    SCOPED_TRACE(id);
    auto row = env_.Rows("SELECT * FROM knowledge_sources WHERE id = ?", {id}).at(0);
    EXPECT_EQ(row.Str("processing_status"), "completed");
    EXPECT_EQ(row.Str("processing_error"), "source file deleted from git repo");
    EXPECT_TRUE(env_.log->Has("Marked source as deleted: " + id + " (file: "));
  }
  EXPECT_EQ(env_.Count("processing_status = 'completed'"), 3);
  EXPECT_TRUE(env_.log->Has("Marked source as deleted: " + Row("old").Str("id") + " (file: docs/old.md)\n"));
}

TEST_F(GitTest, TooLargeFileKeepsTheStateWhereItWas) {
  remote_->Write("small.md", "small\n");
  remote_->Write("big.md", std::string(ingest::kMaxGitFileSize + 1, 'x'));
  remote_->Commit();
  UseRepo(remote_->bare.string());
  SyncOnce();
  EXPECT_EQ(env_.Count(), 1);
  EXPECT_EQ(Row("small").Str("type"), "git");
  EXPECT_FALSE(fs::exists(env_.Wiki("raw/git/.docs_state")));
  EXPECT_TRUE(env_.log->Has("File too large, skipping: big.md (10485761 bytes)\n"));
  EXPECT_TRUE(env_.log->Has("File not yet processed, delaying state update: big.md\n"));
  EXPECT_TRUE(env_.log->Has(
      "Repo docs: sync completed, but some files still need processing, will retry on next scan\n"));
  // The next sync repeats the same range; the small file is not made twice.
  env_.log->Clear();
  SyncOnce();
  EXPECT_TRUE(env_.log->Has("Repo docs: first sync, processing all files\n"));
  EXPECT_TRUE(env_.log->Has("File already processed, skipping: small.md\n"));
  EXPECT_EQ(env_.Count(), 1);
}

TEST_F(GitTest, ManyFilesCheckedOutInOneSecondAllRegistered) {
  const int n = 500;
  for (int i = 0; i < n; ++i) remote_->Write(fmt::format("notes/n{:03}.md", i), fmt::format("note {}\n", i));
  const std::string head = remote_->Commit("many");
  UseRepo(remote_->bare.string());
  SyncOnce();
  auto rows = env_.Rows("SELECT id, title, raw_file_path FROM knowledge_sources");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n)) << env_.log->text().substr(0, 4000);
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row.Str("id"));
    int number = std::stoi(row.Str("title").substr(1));
    EXPECT_THAT(fakes::TempDir::Read(env_.Wiki(row.Str("raw_file_path"))),
                HasSubstr(fmt::format("\n---\n\nnote {}\n", number)));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(State(), head + "\n");
}

TEST_F(GitTest, SymbolicLinkInTheRepositorySkipped) {
  env_.dir.Write("host/id_rsa.md", "PRIVATE KEY");
  remote_->Write("real.md", "real\n");
  fs::create_symlink(env_.dir / "host/id_rsa.md", remote_->work / "notes.md");
  const std::string head = remote_->Commit();
  UseRepo(remote_->bare.string());
  SyncOnce();
  EXPECT_EQ(env_.Count(), 1);
  EXPECT_EQ(Row("real").Str("type"), "git");
  EXPECT_TRUE(env_.log->Has("Skipping symbolic link: notes.md\n"));
  // A link can never be registered, so it does not hold the state back.
  EXPECT_EQ(State(), head + "\n");
}

TEST_F(GitTest, CloneConfigurationAndHooksNeverRun) {
  remote_->Write("a.md", "a\n");
  remote_->Commit();
  UseRepo(remote_->bare.string());
  SyncOnce();
  // Someone with write access to the clone plants a hook and an fsmonitor.
  const fs::path marker = env_.dir / "ran";
  const fs::path clone = env_.Wiki("raw/git/docs");
  env_.dir.Write("evil.sh", "#!/bin/sh\ntouch " + marker.string() + "\n");
  fs::permissions(env_.dir / "evil.sh", fs::perms::owner_all);
  Git(clone, {"config", "core.fsmonitor", (env_.dir / "evil.sh").string()});
  for (const char* hook : {"reference-transaction", "post-checkout", "post-merge"}) {
    fs::copy_file(env_.dir / "evil.sh", clone / ".git/hooks" / hook);
  }
  remote_->Write("b.md", "b\n");
  const std::string head = remote_->Commit();
  SyncOnce();
  EXPECT_EQ(State(), head + "\n") << env_.log->text();
  EXPECT_EQ(env_.Count(), 2);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitTest, CredentialsNeverLoggedAndNoPasswordPrompt) {
  // A server that wants credentials for everything.
  httplib::Server server;
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(fakes::WaitFor([&] { return server.is_running(); }));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  env_.cfg.GitRepos = {{.URL = base + "/org/docs.git", .Branch = "main", .PullInterval = 300},
                       {.URL = fmt::format("http://alice:tok3n-secret@127.0.0.1:{}/org/private.git", port),
                        .Branch = "main", .PullInterval = 300}};
  auto start = std::chrono::steady_clock::now();
  SyncOnce();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  server.stop();
  serving.join();

  const std::string log = env_.log->text();
  EXPECT_EQ(log.find("tok3n-secret"), std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("Starting git scanner for repo[1]: http://alice:xxxxx@127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("Failed to sync repo http://alice:xxxxx@127.0.0.1:"));
  // Without a terminal prompt git gives up at once.
  EXPECT_THAT(log, HasSubstr("Failed to sync repo " + base + "/org/docs.git: git clone 失败: exit status 128, output: "));
  EXPECT_THAT(log, HasSubstr("terminal prompts disabled"));
  EXPECT_EQ(env_.Count(), 0);
}

TEST_F(GitTest, MissingGitIsALoggedNoOp) {
  remote_->Write("a.md", "a\n");
  remote_->Commit();
  UseRepo(remote_->bare.string());
  ingest::GitScanner scanner(env_.cfg, env_.db, {.interval = std::nullopt, .git = "/no/such/git"});
  scanner.Start();
  scanner.Stop();
  EXPECT_TRUE(env_.log->Has("Git command not found, skipping repo: " + remote_->bare.string() + "\n"));
  EXPECT_EQ(env_.Count(), 0);
}

}  // namespace
