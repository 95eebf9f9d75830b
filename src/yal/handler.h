// Handlers: where log entries go.
//
// stderrHandler writes each entry to standard error. rotatedHandler appends
// entries to files in a log directory ("log" unless an entry names another
// base name), renames a file to "<name>.<yyyymmdd_hhmmss>" once it reaches
// the split size, and leaves gzip compression and pruning of the rotated
// files to its own housekeeping thread, so an entry never waits for them.
//
// Thread-safety: Emit and Close may be called from any thread. The rotating
// handler's lock covers opening, writing, the size check and the rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "act/error.h"
#include "act/sync.h"
#include "yal/item.h"

namespace yal {

inline constexpr std::int64_t kDefaultSplit = 10485760;  // 10 MiB
inline constexpr int kDefaultKeep = 10;

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the entry; may remove the "basename" attribute from it.
  virtual void Emit(LogItem& entry) = 0;
};

class stderrHandler : public Handler {
 public:
  void Emit(LogItem& entry) override;
};

class rotatedHandler : public Handler {
 public:
  // Use RotatedHandler(). `dir` is absolute; split and keep are positive.
  rotatedHandler(std::filesystem::path dir, std::int64_t split, int keep);
  // Closes the handler and waits until the housekeeping thread has finished
  // the rotated files already handed to it.
  ~rotatedHandler() override;
  rotatedHandler(const rotatedHandler&) = delete;
  rotatedHandler& operator=(const rotatedHandler&) = delete;

  // After Close, entries go to standard error.
  void Emit(LogItem& entry) override;
  // Closes the housekeeping queue and every open file. Idempotent.
  void Close();

  const std::filesystem::path& dir() const { return dir_; }
  std::int64_t split() const { return split_; }
  int keep() const { return keep_; }

 private:
  // Opens the file of `base` when needed (under mu_); -1 with `failure` set
  // when it cannot be opened.
  int openLocked(const std::string& base, std::optional<act::Error>& failure);
  // Renames a file that reached the split size (under mu_); raises failures.
  void rotateLocked(const std::string& base, int fd);
  void housekeep(std::stop_token stop);
  // Compresses the rotated files of `path` and prunes old archives.
  void compressAndPrune(const std::string& path);

  const std::filesystem::path dir_;
  const std::int64_t split_;
  const int keep_;
  std::mutex mu_;
  std::map<std::string, int> files_;  // base name -> open descriptor; guarded by mu_
  bool closed_ = false;               // guarded by mu_
  // Paths of live files that were just rotated. Never waited on: a pass over
  // a path handles every rotated file of it, so a full queue loses nothing.
  act::Channel<std::string> rotated_{64};
  std::jthread housekeeper_;  // last: starts after the members above exist
};

// A rotating handler in `dir` (made absolute and created with its parents).
// split <= 0 means 10 MiB; keep <= 0 means 10 (the live file and at most
// keep - 1 archives).
act::Result<std::shared_ptr<rotatedHandler>> RotatedHandler(const std::filesystem::path& dir,
                                                            std::int64_t split, int keep);

}  // namespace yal
