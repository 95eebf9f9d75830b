// GitScanner — keeps a clone of every configured git repository under
// <wiki_root>/raw/git/<repoName>/, pulls it periodically and registers every
// new or changed document file (Markdown, text, PDF, DOCX) as a pending
// knowledge_sources row of type "git"; the knowledge processor picks the rows
// up. Per repository the state file .<repoName>_state holds the last commit
// whose files were all registered; later syncs look only at the files that
// changed since. Files deleted from the repository mark their rows completed.
//
// Safety: git runs without a shell, within a time bound, with
// GIT_TERMINAL_PROMPT=0 (a repository that wants a password fails at once)
// and with "-c core.fsmonitor= -c core.hooksPath=/dev/null", so the clone's
// own configuration or hooks never start a program. Credentials in a
// repository URL never reach a log line or an error text (user:xxxxx@).
// Only regular files inside the clone are registered; a symbolic link is
// skipped with a log line, whatever it points to.
//
// Each git row carries {"path": <path in the repository>, "repo": <repoName>}
// in its metadata column; deleted files are matched on it (rows made before
// it existed are found by their original_file_path).
//
// Thread-safety: Start and Stop from one owning thread. Each repository has
// its own thread after Start; repositories sharing one clone (same repoName)
// never sync at the same time. A sync checks for Stop between files.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "document/command.h"
#include "ingest/source.h"
#include "store/db.h"

namespace ingest {

inline constexpr std::int64_t kMaxGitFileSize = 10 * 1024 * 1024;

struct GitScannerOptions {
  // The period between syncs of every repository; each repository's
  // pull_interval seconds when absent (tests inject short ones).
  std::optional<std::chrono::nanoseconds> interval;
  // The git program and the time bound of one git command.
  std::string git = "git";
  std::chrono::nanoseconds command_timeout = document::kDefaultCommandTimeout;
};

// One configured repository.
struct repoRunner {
  std::string repoName;
  std::string localDir;
  std::string stateFile;
  std::string url;
  std::string branch;
  std::chrono::nanoseconds interval{};
  // Shared by the runners of one clone: one sync at a time.
  std::shared_ptr<std::mutex> sync_mu;
};

// The last element of the URL without a trailing ".git"; empty when there is
// none (or it is "." or "..").
std::string extractRepoName(std::string_view url);

class GitScanner {
 public:
  GitScanner(config::Config config, std::shared_ptr<store::DB> db, GitScannerOptions options = {});
  ~GitScanner();  // stops and joins the repository threads
  GitScanner(const GitScanner&) = delete;
  GitScanner& operator=(const GitScanner&) = delete;

  // Syncs every configured repository once, one after the other, then starts
  // one thread per repository that syncs it at every tick.
  void Start();
  // Ends the repository threads (a sync in progress stops before its next
  // file), waits for them and logs "Git scanner stopped".
  void Stop();

  // One sync of one repository.
  void runRepo(repoRunner& runner);
  bool isGitAvailable();

  // Time spent waiting for git since construction (for the benchmark).
  std::chrono::nanoseconds gitTime() const { return std::chrono::nanoseconds(git_nanos_.load()); }

 private:
  document::CommandResult git(std::vector<std::string> args, const std::string& dir);
  act::Status syncRepo(repoRunner& runner);
  act::Result<std::string> getCurrentCommit(const std::string& dir);
  std::string readLastCommit(const std::string& path);
  void writeLastCommit(const std::string& path, const std::string& commit);
  void processAllFiles(repoRunner& runner, const std::string& commit);
  void processChangedFiles(repoRunner& runner, const std::string& from, const std::string& to);
  act::Result<std::vector<std::string>> gitDiffNames(const std::string& dir, const std::string& from,
                                                     const std::string& to, const std::string& filter);
  act::Result<std::vector<std::string>> listRepoFiles(const std::string& dir);
  bool processFile(repoRunner& runner, const std::string& path, const std::string& commit);
  void processGitFile(repoRunner& runner, const std::string& full_path, const std::string& path,
                      const std::string& hash, const std::string& commit, const ModTime& mod_time);
  void handleDeletedFile(repoRunner& runner, const std::string& path);
  bool isFileProcessed(const std::string& hash);
  bool allFilesProcessed(repoRunner& runner);
  void startTicker(repoRunner runner);

  const config::Config config_;
  const std::shared_ptr<store::DB> db_;
  const GitScannerOptions options_;
  std::stop_source stop_;
  std::atomic<std::int64_t> git_nanos_{0};
  bool stopped_ = false;
  std::vector<std::jthread> tasks_;  // one per repository, owned by the caller's thread
};

}  // namespace ingest
