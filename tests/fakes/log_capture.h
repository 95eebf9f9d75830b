// A log writer that keeps every entry in memory, for tests that look for log
// lines. Safe to write from the threads of the code under test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "act/log.h"

namespace fakes {

class LogCapture : public act::LogSink {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(std::string_view part) const { return text().find(part) != std::string::npos; }
  // How often `part` occurs.
  std::size_t Count(std::string_view part) const {
    std::string all = text();
    std::size_t n = 0;
    for (auto pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + 1)) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace fakes
