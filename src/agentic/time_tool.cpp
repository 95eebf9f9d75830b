/*
 * Renders a time point as the local weekday, date and time with a numeric UTC offset, and wraps
 * that as the parameterless time_now tool.
 */
#include "agentic/time_tool.h"

#include <ctime>

#include <fmt/format.h>

namespace agentic::timetool {

std::string FormatNow(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%A, %Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  // tm_gmtoff is seconds east of UTC; for -12600 this gives abs 12600, hours 3 and minutes 30, so
  // the suffix is "-03:30".
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

std::vector<openai::tool::Tool> All() {
  return {openai::tool::New("time_now", "获取当前时间").Params().Func([]() -> act::Result<std::string> {
    return FormatNow(std::chrono::system_clock::now());
  })};
}

}  // namespace agentic::timetool
