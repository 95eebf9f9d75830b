// DocumentScanner — watches the drop directory (document_scan_dir). Every PDF,
// DOCX or Markdown file that arrives there is converted to Markdown, filed
// under <wiki_root>/raw/document/<id>/ with its original, removed from the
// drop directory and registered as a pending knowledge_sources row, which the
// knowledge processor picks up; the table is the only hand-over. A file whose
// content is already registered is deleted without further work.
//
// Only regular files are taken: a symbolic link (whatever it points to) and a
// special file such as a FIFO are skipped with a log line and left alone.
// Sub-directories are not entered; files of other types stay untouched.
//
// Passes never overlap: the immediate first pass and the tick-driven passes
// run one after the other on the scanner's one thread. A pass checks for Stop
// between files, so Stop waits at most for the file in hand.
//
// Thread-safety: Start and Stop from one owning thread; scan may also be
// called directly (tests), it then waits for a pass in progress.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "config/config.h"
#include "ingest/source.h"
#include "store/db.h"

namespace ingest {

struct DocumentScannerOptions {
  // The period between passes; the configured document_scan_interval seconds
  // when absent (tests inject short ones).
  std::optional<std::chrono::nanoseconds> interval;
};

class DocumentScanner {
 public:
  DocumentScanner(config::Config config, std::shared_ptr<store::DB> db, DocumentScannerOptions options = {});
  ~DocumentScanner();  // stops the pass thread (without the log line when Stop ran)
  DocumentScanner(const DocumentScanner&) = delete;
  DocumentScanner& operator=(const DocumentScanner&) = delete;

  // Makes the drop directory and starts the thread: one pass at once, then
  // one per interval. Logs the skip line and starts nothing without a
  // configured directory.
  void Start();
  // Ends the passes, waits for the thread, logs "Document scanner stopped".
  void Stop();

  // One pass over the drop directory.
  void scan();
  bool isFileProcessed(const std::string& hash);
  // Files and registers one document of the drop directory.
  void processDocument(const std::string& path, const std::string& name, const std::string& hash,
                       const ModTime& mod_time);

 private:
  void run(std::chrono::nanoseconds interval);

  const config::Config config_;
  const std::shared_ptr<store::DB> db_;
  const DocumentScannerOptions options_;
  std::stop_source stop_;
  std::mutex scan_mu_;  // held by a pass
  bool stopped_ = false;
  std::jthread loop_;
};

}  // namespace ingest
