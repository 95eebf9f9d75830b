/*
 * Polls a drop directory on its own thread and turns new PDF, DOCX and Markdown files into pending
 * knowledge_sources rows. Start picks the interval and launches run, which does one pass at once
 * and then one per tick. Each scan lists the directory in name order, filters entries by kind and
 * extension, and deletes files whose content hash is already registered. It hands the rest to
 * processDocument, which claims a source ID, files the document under raw/document/<id>/, removes
 * the dropped file and inserts the row. The stop source ends both the tick loop and a pass between
 * files.
 */
#include "ingest/document_scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "act/assert.h"
#include "act/file.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "act/sync.h"
#include "document/convert.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;

// Ten placeholders in column order; tags is bound to an empty string and added_at to the file's
// modification time.
constexpr std::string_view kInsertDocument =
    "INSERT INTO knowledge_sources \n\t\t(id, type, title, content_hash, raw_file_path, original_file_path, tags, "
    "added_by, processing_status, added_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

DocumentScanner::DocumentScanner(config::Config config, std::shared_ptr<store::DB> db, DocumentScannerOptions options)
    : config_(std::move(config)), db_(std::move(db)), options_(options) {}

DocumentScanner::~DocumentScanner() {
  stop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void DocumentScanner::Start() {
  const std::string& dir = config_.DocumentScanDir;
  if (dir.empty()) {
    act::Log("Document scan directory not configured, skipping document scanner");
    return;
  }
  // A failure here leaves the scanner unstarted; Stop and the destructor then find no joinable
  // thread.
  if (auto made = act::MakeDirs(dir); !made) {
    act::Log("Failed to create document scan directory {}: {}", dir, made.error());
    return;
  }
  // A non-positive period cannot drive a ticker; the configured default stands in.
  std::int64_t seconds = config_.DocumentScanInterval > 0 ? config_.DocumentScanInterval : config::kDefaultScanInterval;
  // An injected options_.interval replaces the configured one entirely; without it,
  // DocumentScanInterval 0 gives kDefaultScanInterval seconds.
  std::chrono::nanoseconds interval = options_.interval.value_or(std::chrono::seconds(seconds));
  act::Log("Document scanner started with interval {}, scanning directory: {}", act::FormatDuration(interval), dir);
  loop_ = std::jthread([this, interval] { run(interval); });
}

void DocumentScanner::run(std::chrono::nanoseconds interval) {
  act::Ticker ticker(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
  std::stop_token stop = stop_.get_token();
  // The first pass at once, the others on the ticks; one at a time.
  auto pass = [this] {
    // An exception from scan is contained here so one failing pass does not end the loop.
    if (auto done = act::Catch([this] { scan(); }); !done) {
      // Reported by Catch; the next tick tries again.
    }
  };
  // The first pass runs before the first Wait, so files already present are taken without waiting
  // an interval; Wait returning false, once stop is requested, ends the loop.
  pass();
  while (ticker.Wait(stop)) pass();
  act::Log("Document scanner stopping");
}

void DocumentScanner::Stop() {
  stop_.request_stop();
  if (loop_.joinable()) loop_.join();
  // stopped_ makes a second Stop silent and tells the destructor not to log; it is a plain bool,
  // so Stop belongs to the owning thread.
  if (!stopped_) act::Log("Document scanner stopped");
  stopped_ = true;
}

bool DocumentScanner::isFileProcessed(const std::string& hash) { return ingest::isFileProcessed(*db_, hash); }

void DocumentScanner::scan() {
  std::lock_guard pass_lock(scan_mu_);
  std::stop_token stop = stop_.get_token();
  const std::string& dir = config_.DocumentScanDir;
  act::Log("Starting document scan...");
  std::vector<std::string> names;
  {
    std::error_code ec;
    // Errors come through ec rather than exceptions; a failure to open or advance ends the pass
    // with one log line and processes nothing, not even names already listed.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) {
      act::Log("Failed to read document scan directory: {}", act::PathError("open", dir, ec.value()));
      return;
    }
  }
  // Sorting makes files go in byte order of their names, whatever order the directory lists them
  // in.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (stop.stop_requested()) break;
    std::string path = (fs::path(dir) / name).string();
    struct stat info {};
    EntryKind kind = entryKind(path, &info);
    if (kind == EntryKind::kMissing) {
      act::Log("Failed to get file info for {}: {}", path, act::PathError("lstat", path, errno));
      continue;
    }
    // Directories are skipped silently before the extension test, so symbolic links and special
    // files are logged only when their name has one of the three accepted extensions.
    if (kind == EntryKind::kDirectory) continue;
    std::string ext = document::FileExtension(name);
    if (ext != ".docx" && ext != ".pdf" && ext != ".md") continue;
    if (kind == EntryKind::kSymlink) {
      act::Log("Skipping symbolic link: {}", name);
      continue;
    }
    if (kind != EntryKind::kRegular) {
      act::Log("Skipping special file: {}", name);
      continue;
    }

    auto hash = calculateFileHash(path);
    if (!hash) {
      act::Log("Failed to calculate hash for {}: {}", path, hash.error());
      continue;
    }
    // A registered hash marks the file as a duplicate and it is deleted; if deletion fails the
    // file stays and is hashed and skipped again on the next pass.
    if (isFileProcessed(*hash)) {
      act::Log("File already processed, skipping: {}", name);
      if (::unlink(path.c_str()) != 0) {
        act::Log("Failed to remove duplicate file {}: {}", path, act::PathError("remove", path, errno));
      }
      continue;
    }
    act::Log("Processing new document: {}", name);
    processDocument(path, name, *hash, ModTime::Of(info));
  }
  act::Log("Document scan completed");
}

// Every failure logs and returns before the insert, so no row exists for a document that was not
// fully filed; up to that point the dropped file is removed only after its copy in the raw
// directory has been written.
void DocumentScanner::processDocument(const std::string& path, const std::string& name, const std::string& hash,
                                      const ModTime& mod_time) {
  const std::string ext = document::FileExtension(name);
  const std::string base = document::FileTitle(name);
  const bool markdown = ext == ".md";
  const fs::path raw_parent = fs::path(config_.WikiRoot) / "raw" / "document";
  // What an earlier, failed attempt at this same file may have left behind.
  std::vector<std::string> own_files{name};
  // For PDF/DOCX the derived <title>.md is named too, so the claim is handed both files an earlier
  // attempt could have written.
  if (!markdown) own_files.push_back(base + ".md");
  // The candidate ID is built from "doc" and the modification time; the ID actually used is
  // whatever the claim settles on.
  SourceIDClaim claim(*db_, sourceID("doc", mod_time), raw_parent, own_files);
  const std::string& id = claim.id();

  const fs::path raw_dir = raw_parent / id;
  if (auto made = act::MakeDirs(raw_dir.string()); !made) {
    act::Log("Failed to create raw document directory {}: {}", raw_dir.string(), made.error());
    return;
  }

  std::string raw_path;
  std::string original_path;
  if (markdown) {
    auto converted = document::ConvertDocument(path);
    if (!converted) {
      act::Log("Failed to convert document to markdown: {}", converted.error());
      return;
    }
    // The Markdown with its front matter goes straight into the raw
    // directory, and only then does the dropped file go: the dropped file is
    // never rewritten (a failed move would otherwise leave it with a front
    // matter that the next pass adds a second time), and a drop directory on
    // another file system works as well.
    const std::string target = (raw_dir / name).string();
    if (auto written = act::WriteFile(target, *converted); !written) {
      act::Log("Failed to write metadata to markdown file: {}", written.error());
      return;
    }
    // If the dropped file cannot be removed, the copy just written is removed as well, so the next
    // pass meets the same state as this one.
    if (::unlink(path.c_str()) != 0) {
      act::Log("Failed to move markdown file to {}: {}", target, act::PathError("remove", path, errno));
      ::unlink(target.c_str());
      return;
    }
    act::Log("Markdown file moved to: {}", target);
    raw_path = fmt::format("raw/document/{}/{}", id, name);
  } else {
    const std::string original = (raw_dir / name).string();
    // The conversion below reads the dropped path, not the copy; the copied original stays in the
    // raw directory even if conversion then fails.
    if (auto copied = document::CopyFile(path, original); !copied) {
      act::Log("Failed to copy original document to {}: {}", original, copied.error());
      return;
    }
    act::Log("Original document saved to: {}", original);
    original_path = fmt::format("raw/document/{}/{}", id, name);

    auto converted = document::ConvertDocument(path);
    if (!converted) {
      act::Log("Failed to convert document to markdown: {}", converted.error());
      return;
    }
    const std::string markdown_file = (raw_dir / (base + ".md")).string();
    if (auto written = act::WriteFile(markdown_file, *converted); !written) {
      act::Log("Failed to write markdown file to {}: {}", markdown_file, written.error());
      return;
    }
    act::Log("Markdown file saved to: {}", markdown_file);
    raw_path = fmt::format("raw/document/{}/{}", id, base + ".md");

    // Removal comes after both files are written, and a failure only logs; the row is still
    // inserted below.
    if (::unlink(path.c_str()) != 0) {
      act::Log("Failed to remove source file {}: {}", path, act::PathError("remove", path, errno));
    } else {
      act::Log("Source file removed from scan directory: {}", path);
    }
  }

  // Paths are stored relative to the wiki root. For a dropped report.pdf, title is "report",
  // raw_file_path raw/document/<id>/report.md and original_file_path raw/document/<id>/report.pdf;
  // a Markdown drop leaves original_file_path empty.
  auto inserted = db_->Exec(std::string(kInsertDocument),
                            {id, std::string("document"), base, hash, raw_path, original_path, std::string(),
                             std::string("knowledge-agent"), std::string("pending"), mod_time.point()});
  if (!inserted) {
    act::Log("Failed to insert into knowledge_sources: {}", inserted.error());
    return;
  }
  act::Log("Document source added to queue: {} ({})", id, base);
}

}  // namespace ingest
