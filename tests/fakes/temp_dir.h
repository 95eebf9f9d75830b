// A temporary directory removed with everything in it when the object dies.
#pragma once

#include <filesystem>
#include <string>

namespace fakes {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes `content` to path()/relative, creating parent directories.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;
  // Reads a whole file (empty when missing).
  static std::string Read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace fakes
