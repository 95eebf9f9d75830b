// The `logging` section of the configuration.
#pragma once

#include <cstdint>
#include <string>

namespace yal {

struct LogConfig {
  std::string path;         // log directory; empty means standard error
  std::int64_t split = 0;   // rotate at this size in bytes; <= 0 means 10 MiB
  std::int64_t keep = 0;    // files kept, the live one included; <= 0 means 10
  bool debug = false;       // log debug writers; report permission problems
  std::uint8_t trace = 0;   // call-stack detail per entry: 0, 1, 2 (more counts as 2)
};

}  // namespace yal
