/*
 * Mirrors configured git repositories into the wiki's raw/git directory and registers their PDF,
 * DOCX, Markdown and text files as pending knowledge_sources rows. Start builds a repoRunner per
 * usable repository, runs it once on the calling thread and then gives it a ticker thread in
 * tasks_. Each runRepo clones or fetches and hard-resets the clone and compares HEAD with the
 * commit in the runner's state file. It then processes every tracked file or only the diff since
 * that commit, marking rows of deleted files. The state file advances only after every tracked
 * regular file's hash is found registered, so an incomplete run is repeated over the same range.
 */
#include "ingest/git_scanner.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "act/assert.h"
#include "act/file.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "act/strings.h"
#include "act/sync.h"
#include "document/convert.h"
#include "document/markdown.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;

// Twelve placeholders; source_url is bound to the commit hash and metadata to the {"repo","path"}
// object that kFindByOrigin matches on.
constexpr std::string_view kInsertGit =
    "INSERT INTO knowledge_sources\n\t\t(id, type, source_url, title, content_hash, raw_file_path, "
    "original_file_path, metadata, tags, added_by, processing_status, added_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";

// Rows that record where in which repository they came from.
constexpr std::string_view kFindByOrigin =
    "SELECT id FROM knowledge_sources WHERE type = 'git' "
    "AND CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.repo') END = ? "
    "AND CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.path') END = ?";
// Rows made before the metadata was recorded: by the end of the stored path.
constexpr std::string_view kFindLegacy =
    "SELECT id FROM knowledge_sources WHERE type = 'git' AND original_file_path LIKE ? ESCAPE '\\' "
    "AND (metadata IS NULL OR metadata = '')";

// Unlike the drop directory, .txt is accepted; such files are wrapped as Markdown rather than
// converted.
bool acceptedExtension(const std::string& ext) {
  return ext == ".md" || ext == ".pdf" || ext == ".docx" || ext == ".txt";
}

// Prefixes %, _ and backslash with a backslash to match kFindLegacy's ESCAPE '\', so "a_b.md"
// matches only that literal name and not "aXb.md".
std::string escapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Splits on '\n', trims each line and drops empty ones, so a trailing newline adds no entry;
// looping while pos <= size also takes text after the last newline.
std::vector<std::string> splitLines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string line(act::TrimSpace(output.substr(pos, end - pos)));
    if (!line.empty()) lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// A command failure as an error with the command's (masked) output.
act::Error commandError(std::string_view what, const document::CommandResult& result) {
  // Only for a failed result, since result.error is dereferenced. Both the outer text and the
  // wrapped cause pass through MaskCredentials, so a repository URL with credentials echoed in
  // git's output is masked in each.
  return act::Error::Wrap(
      MaskCredentials(fmt::format("{} 失败: {}, output: {}", what, result.error->text(), result.output)),
      act::Error(MaskCredentials(result.error->text()), result.error->code()));
}

// Whether `full` lies in the clone without passing through a symbolic link
// of a parent directory.
bool insideClone(const std::string& clone_root, const fs::path& full) {
  // Only the parent directory is resolved; a link as the final component is left for entryKind to
  // report. A parent that cannot be resolved counts as outside, and comparing with clone_root +
  // "/" keeps a sibling such as <root>-old from passing.
  std::error_code ec;
  fs::path parent = fs::canonical(full.parent_path(), ec);
  if (ec) return false;
  std::string p = parent.string();
  return p == clone_root || p.starts_with(clone_root + "/");
}

}  // namespace

// Drops one ".git" suffix and keeps the text after the last '/': "team/tools.git" gives "tools",
// while "team/tools/" gives an empty name, which Start rejects.
std::string extractRepoName(std::string_view url) {
  if (url.size() > 3 && url.ends_with(".git")) url.remove_suffix(4);
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // Joined to the git root as a directory name: never a step outside it.
  if (name == "." || name == "..") return {};
  return std::string(name);
}

GitScanner::GitScanner(config::Config config, std::shared_ptr<store::DB> db, GitScannerOptions options)
    : config_(std::move(config)), db_(std::move(db)), options_(std::move(options)) {}

// Stop is requested first so the ticker threads leave their Wait and a run in progress returns at
// its next stop check, letting the joins finish.
GitScanner::~GitScanner() {
  stop_.request_stop();
  tasks_.clear();  // joins
}

// Every git call goes through here. The -c options stop git from running an fsmonitor command or
// hooks configured in the clone, and GIT_TERMINAL_PROMPT=0 makes a credential prompt fail instead
// of waiting. Each command is bounded by command_timeout, and its wall time is added to
// git_nanos_.
document::CommandResult GitScanner::git(std::vector<std::string> args, const std::string& dir) {
  document::Command command;
  command.program = options_.git;
  command.args = {"-c", "core.fsmonitor=", "-c", "core.hooksPath=/dev/null"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.dir = dir;
  command.timeout = options_.command_timeout;
  command.env = {"GIT_TERMINAL_PROMPT=0"};
  auto start = std::chrono::steady_clock::now();
  document::CommandResult result = document::RunCommand(command);
  git_nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Any failure of "git version", not only a missing binary, makes runRepo skip the repository.
bool GitScanner::isGitAvailable() { return git({"version"}, "").ok(); }

void GitScanner::Start() {
  if (config_.GitRepos.empty()) {
    act::Log("No git repos configured, skipping git scanner");
    return;
  }
  const std::string git_root = (fs::path(config_.WikiRoot) / "raw" / "git").string();
  if (auto made = act::MakeDirs(git_root); !made) {
    act::Log("Failed to create git root directory {}: {}", git_root, made.error());
    return;
  }
  // Entries whose URLs give the same repository name share one mutex, so two runners on the same
  // clone directory never sync at once.
  std::map<std::string, std::shared_ptr<std::mutex>> clones;
  for (std::size_t i = 0; i < config_.GitRepos.size(); ++i) {
    const config::GitRepoConfig& repo = config_.GitRepos[i];
    repoRunner runner;
    runner.repoName = extractRepoName(repo.URL);
    if (runner.repoName.empty()) {
      act::Log("Failed to extract repo name from URL: {}", MaskCredentials(repo.URL));
      continue;
    }
    runner.localDir = (fs::path(git_root) / runner.repoName).string();
    // Beside the clone, e.g. raw/git/.tools_state, holding the last commit whose files were all
    // found registered.
    runner.stateFile = (fs::path(git_root) / fmt::format(".{}_state", runner.repoName)).string();
    runner.url = repo.URL;
    runner.branch = repo.Branch.empty() ? std::string(config::kDefaultBranch) : repo.Branch;
    std::int64_t seconds = repo.PullInterval > 0 ? repo.PullInterval : config::kDefaultPullInterval;
    // A non-positive pull interval falls back to kDefaultPullInterval; an injected
    // options_.interval replaces every repository's interval.
    runner.interval = options_.interval.value_or(std::chrono::seconds(seconds));
    auto& mu = clones[runner.repoName];
    if (!mu) mu = std::make_shared<std::mutex>();
    runner.sync_mu = mu;
    act::Log("Starting git scanner for repo[{}]: {} -> {}", i, MaskCredentials(runner.url), runner.localDir);
    // The first run is synchronous and in configuration order, so Start returns only after every
    // usable repository has been synced once.
    if (auto done = act::Catch([&] { runRepo(runner); }); !done) {
      // Reported by Catch; the ticks try again.
    }
    startTicker(std::move(runner));
  }
}

// The runner is moved into its own thread's closure; that thread runs only on ticks, Start having
// done the first run.
void GitScanner::startTicker(repoRunner runner) {
  tasks_.emplace_back([this, runner = std::move(runner)]() mutable {
    std::stop_token stop = stop_.get_token();
    act::Ticker ticker(std::chrono::duration_cast<std::chrono::steady_clock::duration>(runner.interval));
    while (ticker.Wait(stop)) {
      if (auto done = act::Catch([&] { runRepo(runner); }); !done) {
        // Reported by Catch; the next tick tries again.
      }
    }
    act::Log("Git scanner stopping for repo: {}", runner.repoName);
  });
}

void GitScanner::Stop() {
  stop_.request_stop();
  tasks_.clear();  // joins
  if (!stopped_) act::Log("Git scanner stopped");
  stopped_ = true;
}

void GitScanner::runRepo(repoRunner& runner) {
  // The per-directory mutex is held for the whole run, and stop is checked after taking it, since
  // acquiring it may have waited for another run.
  std::lock_guard sync_lock(*runner.sync_mu);
  if (stop_.stop_requested()) return;
  if (!isGitAvailable()) {
    act::Log("Git command not found, skipping repo: {}", MaskCredentials(runner.url));
    return;
  }
  // A missing or unreadable state file reads as empty, which selects the full first-sync pass.
  std::string last = readLastCommit(runner.stateFile);
  if (auto synced = syncRepo(runner); !synced) {
    act::Log("Failed to sync repo {}: {}", MaskCredentials(runner.url), synced.error());
    return;
  }
  auto current = getCurrentCommit(runner.localDir);
  if (!current) {
    act::Log("Failed to get current commit for {}: {}", runner.repoName, current.error());
    return;
  }
  act::Log("Repo {}: current commit {}, previous commit {}", runner.repoName, *current, last);
  // Equal commits skip all work, including verification; the state file only ever receives a
  // commit that passed allFilesProcessed.
  if (!last.empty() && last == *current) {
    act::Log("Repo {}: no new commits, skipping", runner.repoName);
    return;
  }
  // With a known previous commit only the diff last..current is processed; files registered before
  // are skipped by hash either way.
  if (!last.empty()) {
    act::Log("Repo {}: incremental changes {}..{}", runner.repoName, last, *current);
    processChangedFiles(runner, last, *current);
  } else {
    act::Log("Repo {}: first sync, processing all files", runner.repoName);
    processAllFiles(runner, *current);
  }
  // Cut short by Stop: the next start takes the same range again.
  if (stop_.stop_requested()) return;
  // Verification re-lists and re-hashes the tracked files; if any is unregistered the state keeps
  // the old commit and the next tick takes the same range again.
  if (allFilesProcessed(runner)) {
    writeLastCommit(runner.stateFile, *current);
    act::Log("Repo {}: sync completed, all files processed", runner.repoName);
  } else {
    act::Log("Repo {}: sync completed, but some files still need processing, will retry on next scan",
             runner.repoName);
  }
}

// A directory without .git is cloned fresh on the configured branch only. An existing clone is
// fetched and hard-reset to origin/<branch>. If testing for .git itself fails, the fetch path is
// taken.
act::Status GitScanner::syncRepo(repoRunner& runner) {
  std::error_code ec;
  if (!fs::exists(fs::path(runner.localDir) / ".git", ec) && !ec) {
    act::Log("Cloning repo: {} -> {}", MaskCredentials(runner.url), runner.localDir);
    if (auto made = act::MakeDirs(fs::path(runner.localDir).parent_path().string()); !made) {
      return act::Fail(act::Errorf("创建目录失败: {}", made.error()));
    }
    // "--" keeps a URL that begins with "-" from being taken as an option.
    auto cloned = git({"clone", "--branch", runner.branch, "--single-branch", "--", runner.url, runner.localDir}, "");
    if (!cloned.ok()) return act::Fail(commandError("git clone", cloned));
    act::Log("Repo cloned successfully: {}", runner.repoName);
    return {};
  }
  act::Log("Fetching repo: {}", runner.repoName);
  auto fetched = git({"fetch", "origin"}, runner.localDir);
  if (!fetched.ok()) return act::Fail(commandError("git fetch", fetched));
  // A hard reset rather than a merge, so tracked files match origin/<branch> exactly whatever was
  // changed in the clone.
  auto reset = git({"reset", "--hard", "origin/" + runner.branch}, runner.localDir);
  if (!reset.ok()) return act::Fail(commandError("git reset", reset));
  act::Log("Repo synced successfully: {}", runner.repoName);
  return {};
}

act::Result<std::string> GitScanner::getCurrentCommit(const std::string& dir) {
  auto result = git({"rev-parse", "HEAD"}, dir);
  if (!result.ok()) return act::Fail(act::Errorf("git rev-parse 失败: {}", *result.error));
  return std::string(act::TrimSpace(result.output));
}

std::string GitScanner::readLastCommit(const std::string& path) {
  auto content = act::ReadFile(path);
  if (!content) return {};
  return std::string(act::TrimSpace(*content));
}

// A failed write only logs; the next run then still reads the older commit and repeats that range.
void GitScanner::writeLastCommit(const std::string& path, const std::string& commit) {
  if (auto written = act::WriteFile(path, commit + "\n"); !written) {
    act::Log("Failed to write state file {}: {}", path, written.error());
  }
}

act::Result<std::vector<std::string>> GitScanner::gitDiffNames(const std::string& dir, const std::string& from,
                                                               const std::string& to, const std::string& filter) {
  // core.quotepath=false makes git print non-ASCII paths as raw UTF-8 instead of quoted octal
  // escapes, so they name the files on disk.
  auto result = git({"-c", "core.quotepath=false", "diff", "--name-only", "--diff-filter=" + filter, from, to}, dir);
  if (!result.ok()) return act::Fail(act::Errorf("git diff 失败: {}", *result.error));
  return splitLines(result.output);
}

// Lists only tracked files, so untracked files in the clone are never taken.
act::Result<std::vector<std::string>> GitScanner::listRepoFiles(const std::string& dir) {
  auto result = git({"-c", "core.quotepath=false", "ls-files"}, dir);
  if (!result.ok()) return act::Fail(act::Errorf("git ls-files 失败: {}", *result.error));
  std::vector<std::string> files;
  for (auto& name : splitLines(result.output)) {
    if (acceptedExtension(document::FileExtension(name))) files.push_back(std::move(name));
  }
  return files;
}

// On first sync every listed file goes through processFile, whose hash check skips content already
// registered; a stop ends the loop between files.
void GitScanner::processAllFiles(repoRunner& runner, const std::string& commit) {
  auto files = listRepoFiles(runner.localDir);
  if (!files) {
    act::Log("Failed to list repo files: {}", files.error());
    return;
  }
  int count = 0;
  for (const auto& file : *files) {
    if (stop_.stop_requested()) break;
    if (processFile(runner, file, commit)) ++count;
  }
  act::Log("Repo {}: processed {} new files (first sync)", runner.repoName, count);
}

// Both lists are fetched before any work, and a failure of either skips the range. Deletions run
// only after every changed file, and not at all when a stop came meanwhile.
void GitScanner::processChangedFiles(repoRunner& runner, const std::string& from, const std::string& to) {
  auto changed = gitDiffNames(runner.localDir, from, to, "ACMR");
  if (!changed) {
    act::Log("Failed to get added/modified files: {}", changed.error());
    return;
  }
  auto deleted = gitDiffNames(runner.localDir, from, to, "D");
  if (!deleted) {
    act::Log("Failed to get deleted files: {}", deleted.error());
    return;
  }
  act::Log("Repo {}: {} added/modified, {} deleted", runner.repoName, changed->size(), deleted->size());
  int count = 0;
  for (const auto& file : *changed) {
    if (stop_.stop_requested()) return;
    if (processFile(runner, file, to)) ++count;
  }
  act::Log("Repo {}: processed {} new/modified files", runner.repoName, count);
  for (const auto& file : *deleted) handleDeletedFile(runner, file);
}

// Returns true when the file was handed to processGitFile, whether or not that then succeeded;
// callers count these attempts.
bool GitScanner::processFile(repoRunner& runner, const std::string& path, const std::string& commit) {
  const fs::path full = fs::path(runner.localDir) / path;
  struct stat info {};
  EntryKind kind = entryKind(full.string(), &info);
  if (kind == EntryKind::kMissing) {
    act::Log("File not found (may have been deleted): {}", path);
    return false;
  }
  std::error_code ec;
  // Canonicalised so it compares with the canonical parent that insideClone builds.
  const std::string clone_root = fs::canonical(runner.localDir, ec).string();
  // A file reached through a linked parent directory is logged with the same message as a link
  // itself.
  if (kind == EntryKind::kSymlink || !insideClone(clone_root, full)) {
    act::Log("Skipping symbolic link: {}", path);
    return false;
  }
  if (kind != EntryKind::kRegular) {
    act::Log("Skipping special file: {}", path);
    return false;
  }
  // The size comes from the lstat data, so an oversized file is never read or hashed.
  if (info.st_size > kMaxGitFileSize) {
    act::Log("File too large, skipping: {} ({} bytes)", path, static_cast<std::int64_t>(info.st_size));
    return false;
  }
  auto hash = calculateFileHash(full.string());
  if (!hash) {
    act::Log("Failed to calculate hash for {}: {}", path, hash.error());
    return false;
  }
  if (isFileProcessed(*hash)) {
    act::Log("File already processed, skipping: {}", path);
    return false;
  }
  act::Log("Processing new file from git: {}", path);
  processGitFile(runner, full.string(), path, *hash, commit, ModTime::Of(info));
  return true;
}

// Text files (.md, .txt) become one Markdown file with a front matter of title, source, repo and
// commit. PDF and DOCX are copied as originals and converted. Every failure logs and returns
// before the insert.
void GitScanner::processGitFile(repoRunner& runner, const std::string& full_path, const std::string& path,
                                const std::string& hash, const std::string& commit, const ModTime& mod_time) {
  const std::string name = fs::path(path).filename().string();
  const std::string ext = document::FileExtension(name);
  const std::string base = document::FileTitle(name);
  const bool text = ext == ".md" || ext == ".txt";
  const fs::path raw_parent = fs::path(config_.WikiRoot) / "raw" / "git";
  // The claim is handed every file a retry might find: the Markdown always, the original only for
  // PDF/DOCX.
  std::vector<std::string> own_files{base + ".md"};
  if (!text) own_files.push_back(name);
  SourceIDClaim claim(*db_, sourceID("git", mod_time), raw_parent, own_files);
  const std::string& id = claim.id();

  const fs::path raw_dir = raw_parent / id;
  if (auto made = act::MakeDirs(raw_dir.string()); !made) {
    act::Log("Failed to create raw document directory {}: {}", raw_dir.string(), made.error());
    return;
  }
  const std::string markdown_file = (raw_dir / (base + ".md")).string();
  std::string original_path;
  if (text) {
    auto content = act::ReadFile(full_path);
    if (!content) {
      act::Log("Failed to read file {}: {}", full_path, content.error());
      return;
    }
    // .txt content goes through ConvertTextToMarkdown first; .md content is embedded unchanged
    // after the generated front matter.
    std::string body = ext == ".txt" ? document::ConvertTextToMarkdown(*content) : std::move(*content);
    std::string markdown = fmt::format("---\ntitle: {}\nsource: git\nrepo: {}\ncommit: {}\n---\n\n{}", base,
                                       runner.repoName, commit, body);
    if (auto written = act::WriteFile(markdown_file, markdown); !written) {
      act::Log("Failed to write markdown file: {}", written.error());
      return;
    }
  } else {
    if (auto copied = document::CopyFile(full_path, (raw_dir / name).string()); !copied) {
      act::Log("Failed to copy original file: {}", copied.error());
      return;
    }
    auto converted = document::ConvertDocument(full_path);
    if (!converted) {
      act::Log("Failed to convert document to markdown: {}", converted.error());
      return;
    }
    if (auto written = act::WriteFile(markdown_file, *converted); !written) {
      act::Log("Failed to write markdown file: {}", written.error());
      return;
    }
    original_path = fmt::format("raw/git/{}/{}", id, name);
  }
  // The clone-relative path is what git diff reports, so handleDeletedFile can find this row by
  // repo and path.
  nlohmann::json origin = {{"repo", runner.repoName}, {"path", path}};
  auto inserted = db_->Exec(std::string(kInsertGit),
                            {id, std::string("git"), commit, base, hash, fmt::format("raw/git/{}/{}", id, base + ".md"),
                             original_path, act::DumpJSON(origin), std::string(), std::string("git-scanner"),
                             std::string("pending"), mod_time.point()});
  if (!inserted) {
    act::Log("Failed to insert into knowledge_sources: {}", inserted.error());
    return;
  }
  act::Log("Git source added to queue: {} ({})", id, base);
}

// IDs come from rows with matching metadata and from older rows without metadata, duplicates
// dropped. Each matching row is marked completed with an error text rather than removed. A failed
// query stops before any update.
void GitScanner::handleDeletedFile(repoRunner& runner, const std::string& path) {
  std::vector<std::string> ids;
  auto collect = [&](const act::Result<store::Rows>& rows) -> bool {
    if (!rows) {
      act::Log("Failed to handle deleted file {}: {}", path, rows.error());
      return false;
    }
    for (const auto& record : rows->records) {
      std::string id = record.Str("id");
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return true;
  };
  if (!collect(db_->Query(std::string(kFindByOrigin), {runner.repoName, path}))) return;
  // The stored path is raw/git/<id>/<name>: the file's path must follow a "/".
  if (!collect(db_->Query(std::string(kFindLegacy), {"%/" + escapeLike(path)}))) return;
  // The legacy pattern for "docs/a_b.pdf" is "%/docs/a\_b.pdf".
  if (ids.empty()) {
    act::Log("No matching DB record for deleted file: {}", path);
    return;
  }
  for (const auto& id : ids) {
    // Status completed takes the row out of the pending queue; a failed update for one ID does not
    // stop the others.
    auto updated = db_->Exec(
        "UPDATE knowledge_sources SET processing_status = 'completed', processing_error = 'source file deleted "
        "from git repo' WHERE id = ?",
        {id});
    if (!updated) {
      act::Log("Failed to update deleted source {}: {}", id, updated.error());
      continue;
    }
    act::Log("Marked source as deleted: {} (file: {})", id, path);
  }
}

bool GitScanner::isFileProcessed(const std::string& hash) { return ingest::isFileProcessed(*db_, hash); }

// Any listing or hashing failure counts as not processed, which keeps the state file at its old
// commit.
bool GitScanner::allFilesProcessed(repoRunner& runner) {
  auto files = listRepoFiles(runner.localDir);
  if (!files) {
    act::Log("Failed to list repo files for verification: {}", files.error());
    return false;
  }
  std::error_code ec;
  const std::string clone_root = fs::canonical(runner.localDir, ec).string();
  for (const auto& file : *files) {
    const fs::path full = fs::path(runner.localDir) / file;
    // Links and special files are never registered, so they cannot hold the
    // state back.
    if (entryKind(full.string()) != EntryKind::kRegular || !insideClone(clone_root, full)) continue;
    auto hash = calculateFileHash(full.string());
    if (!hash) {
      act::Log("Failed to calculate hash for {}: {}", file, hash.error());
      return false;
    }
    if (!isFileProcessed(*hash)) {
      act::Log("File not yet processed, delaying state update: {}", file);
      return false;
    }
  }
  return true;
}

}  // namespace ingest
