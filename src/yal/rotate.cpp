/*
 * Implements the rotating handler. Emit, under mu_, picks the entry's base name and opens the file
 * or reuses its cached descriptor. It then writes the entry, checks the file size, renames a full
 * file and queues the live path on rotated_. The housekeeping thread takes those paths, gzips
 * every rotated file it finds and deletes the oldest archives. Failures are reported through onErr
 * only after mu_ has been released. Close closes the descriptors and the queue, and the destructor
 * then joins the thread.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "act/assert.h"
#include "act/strings.h"
#include "yal/handler.h"
#include "yal/logging.h"
#include "yal/sys.h"

namespace yal {
namespace {

// "20260102_150405" in local time: the suffix of a rotated file.
std::string rotationStamp(act::SystemTime t) {
  // to_time_t drops the sub-second part, so rotations within one second share a stamp.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The base name of an entry's file: the "basename" attribute when it is a
// plain, non-blank file name, otherwise "log".
std::string baseName(const Attributes& attrs) {
  const auto it = attrs.find(std::string(kBasename));
  if (it == attrs.end()) return "log";
  const auto* text = std::get_if<std::string>(&it->second);
  // A basename attribute that is not a string is ignored.
  if (text == nullptr) return "log";
  std::string name(act::TrimASCIISpace(*text));
  if (name.empty()) return "log";
  // A name that would leave the log directory is not honoured.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) return "log";
  return name;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat counts a dangling symbolic link as taken too.
  return ::lstat(path.c_str(), &st) == 0;
}

// Compresses `src` into `dst` with gzip at the fastest level.
act::Status gzipFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return act::Fail(sysError("open", src, errno));
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return act::Fail(sysError("open", dst, err));
  }
  // "wb1" means write at compression level 1. If this fails, out is still open and is closed here.
  gzFile gz = ::gzdopen(out, "wb1");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    return act::Fail(act::Error(fmt::format("gzip {}: out of memory", dst)));
  }
  std::vector<char> buf(1 << 16);
  act::Status status;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = act::Fail(sysError("read", src, errno));
      break;
    }
    if (n == 0) break;
    // gzwrite returns the count written, or 0 on error, so a short count is a failure.
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      const char* text = ::gzerror(gz, &zerr);
      // Z_ERRNO means the failure came from the system, so errno holds the cause.
      status = zerr == Z_ERRNO ? act::Fail(sysError("write", dst, errno))
                               : act::Fail(act::Error(fmt::format("gzip {}: {}", dst, text)));
      break;
    }
  }
  ::close(in);
  // The close result is reported only when nothing failed before, so the first error is the one
  // returned.
  const int closed = ::gzclose(gz);  // also closes `out`
  if (status && closed != Z_OK) {
    status = closed == Z_ERRNO ? act::Fail(sysError("close", dst, errno))
                               : act::Fail(act::Error(fmt::format("gzip {}: close failed", dst)));
  }
  return status;
}

}  // namespace

// housekeeper_ is declared last, so the thread starts only after every member it uses is built.
rotatedHandler::rotatedHandler(std::filesystem::path dir, std::int64_t split, int keep)
    : dir_(std::move(dir)),
      split_(split),
      keep_(keep),
      housekeeper_([this](std::stop_token stop) { housekeep(stop); }) {}

rotatedHandler::~rotatedHandler() {
  Close();
  // Join without a stop request: the thread first drains what was queued.
  if (housekeeper_.joinable()) housekeeper_.join();
}

act::Result<std::shared_ptr<rotatedHandler>> RotatedHandler(const std::filesystem::path& dir,
                                                            std::int64_t split, int keep) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return act::Fail(sysError("abs", dir.string(), ec));
  abs = abs.lexically_normal();
  // A trailing slash leaves an empty file name: "/var/log/app/" becomes "/var/log/app", while "/"
  // stays as it is.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  std::filesystem::create_directories(abs, ec);
  if (ec) return act::Fail(sysError("mkdir", abs.string(), ec));
  return std::make_shared<rotatedHandler>(std::move(abs), split > 0 ? split : kDefaultSplit,
                                          keep > 0 ? keep : kDefaultKeep);
}

void rotatedHandler::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close does nothing. After the first, Emit finds closed_ set and sends entries to
    // standard error.
    if (closed_) return;
    closed_ = true;
    for (const auto& [base, fd] : files_) ::close(fd);
    files_.clear();
  }
  rotated_.Close();
}

int rotatedHandler::openLocked(const std::string& base, std::optional<act::Error>& failure) {
  if (const auto it = files_.find(base); it != files_.end()) return it->second;
  const std::filesystem::path file = dir_ / base;
  std::error_code ec;
  // Recreates the directory if it was removed while the handler ran.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    failure = sysError("mkdir", file.parent_path().string(), ec);
    return -1;
  }
  // O_APPEND keeps each write at the end even if another process writes to the same file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    failure = sysError("open", file.string(), errno);
    return -1;
  }
  files_.emplace(base, fd);
  return fd;
}

void rotatedHandler::rotateLocked(const std::string& base, int fd) {
  const std::string path = (dir_ / base).string();
  struct stat st {};
  if (::fstat(fd, &st) != 0) act::Raise(sysError("stat", path, errno));
  // The size is checked after the write, so a file can pass split by up to one entry before it
  // rotates.
  if (st.st_size < split_) return;
  // The descriptor is gone even when close reports an error, so the file is
  // forgotten first: the next entry opens the file again.
  files_.erase(base);
  if (::close(fd) != 0) act::Raise(sysError("close", path, errno));
  // Two rotations within one second would share a name; a numbered name
  // keeps the earlier file (or its archive) instead of replacing it.
  const std::string stamped = path + "." + rotationStamp(Now());
  std::string target = stamped;
  // Rotations within one second give "log.20260102_150405", then "_1", "_2" and so on. The ".gz"
  // check matters because the housekeeper may already have compressed the earlier file.
  for (int n = 1; exists(target) || exists(target + ".gz"); ++n) target = fmt::format("{}_{}", stamped, n);
  // If the rename fails, the descriptor is already forgotten, so the next entry reopens and
  // appends to the same file.
  if (::rename(path.c_str(), target.c_str()) != 0) act::Raise(sysError("rename", path, errno));
  (void)rotated_.TrySend(path);
}

void rotatedHandler::Emit(LogItem& entry) {
  std::optional<act::Error> failure;
  bool written = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      std::string base;
      {
        // Lock order is mu_ then entry.mu. Removing basename keeps it out of the written layout.
        std::unique_lock entry_lock(entry.mu);
        base = baseName(entry.Attr);
        entry.Attr.erase(std::string(kBasename));
      }
      const int fd = openLocked(base, failure);
      if (fd >= 0) {
        // Set before the write, so a failed write is not repeated on standard error.
        written = true;
        (void)writeAll(fd, entry.Format());  // a failed write loses this entry's rest only
        // rotateLocked raises act::Failure. It is caught here so mu_ is released before onErr,
        // which may call Close and take mu_ again.
        try {
          rotateLocked(base, fd);
        } catch (const act::Failure& f) {
          failure = f.error();
        }
      }
    }
  }
  if (failure) onErr(*failure, this);
  // An entry that found no file is not lost: it goes to standard error.
  if (!written) writeAll(STDERR_FILENO, entry.Format());
}

// The loop ends when Receive yields nothing: the queue is closed, or a stop was requested.
void rotatedHandler::housekeep(std::stop_token stop) {
  while (std::optional<std::string> path = rotated_.Receive(stop)) compressAndPrune(*path);
}

void rotatedHandler::compressAndPrune(const std::string& path) {
  const std::filesystem::path live(path);
  // For the live file "log", the prefix "log." matches both rotated files and their ".gz"
  // archives.
  const std::string prefix = live.filename().string() + ".";
  std::vector<std::string> archives;
  std::vector<std::string> rotated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !it->is_regular_file(ec)) continue;
    (name.ends_with(".gz") ? archives : rotated).push_back(it->path().string());
  }
  if (ec) {
    onErr(sysError("glob", path + ".*", ec), this);
    return;
  }
  for (const std::string& file : rotated) {
    const std::string archive = file + ".gz";
    // On failure the partial archive is removed and the rotated file is left for the next pass.
    if (act::Status st = gzipFile(file, archive); !st) {
      ::unlink(archive.c_str());
      onErr(st.error(), this);
      continue;
    }
    // The archive is counted even if the plain copy could not be removed.
    if (::unlink(file.c_str()) != 0) onErr(sysError("remove", file, errno), this);
    archives.push_back(archive);
  }
  // The fixed-width stamp sorts older seconds first, so the oldest archives come first.
  std::sort(archives.begin(), archives.end());
  archives.erase(std::unique(archives.begin(), archives.end()), archives.end());
  const std::size_t keep = static_cast<std::size_t>(keep_);
  // Keeps keep - 1 archives. With keep 10 and 12 archives, indices 0 to 2 are deleted (12, 11 and
  // 10 ≥ 10) and 9 remain beside the live file. A file already gone (ENOENT) is not reported.
  for (std::size_t i = 0; archives.size() - i >= keep && i < archives.size(); ++i) {
    if (::unlink(archives[i].c_str()) != 0 && errno != ENOENT) onErr(sysError("remove", archives[i], errno), this);
  }
}

}  // namespace yal
