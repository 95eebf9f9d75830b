// The status pipe between the sandbox runner and the sandbox child
// (internal to this module).
//
// The child writes text lines to descriptor 3:
//   "log <text>"    a line for the service's log
//   "exit <n>"      the command exited with status n
//   "signal <n>"    a signal n ended the command
//   "error <text>"  the command could not be run
// An error wins over an exit reported after it (the child's own exit once
// the command could not start). A child that ends with none of the three was
// killed from outside.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

inline constexpr int kStatusFd = 3;

struct Outcome {
  enum Kind { kNone, kExit, kSignal, kError } kind = kNone;
  int value = 0;
  std::string text;
  std::vector<std::string> logs;
};

inline Outcome ParseStatus(std::string_view text) {
  Outcome out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::size_t sp = line.find(' ');
    std::string_view verb = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    if (verb == "log") {
      out.logs.emplace_back(rest);
    } else if ((verb == "exit" || verb == "signal") && out.kind != Outcome::kError) {
      out.kind = verb == "exit" ? Outcome::kExit : Outcome::kSignal;
      out.value = std::atoi(std::string(rest).c_str());
    } else if (verb == "error") {
      out.kind = Outcome::kError;
      out.text = std::string(rest);
    }
  }
  return out;
}

}  // namespace sandbox
