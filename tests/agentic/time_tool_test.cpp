#include "agentic/time_tool.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(TimeNow, WeekdayAndRFC3339WithZone) {
  // 2026-12-14T01:30:05Z, a Monday.
  const auto t = std::chrono::system_clock::from_time_t(1797211805);
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "Monday, 2026-12-14T01:30:05Z"},
      {"CST-8", "Monday, 2026-12-14T09:30:05+08:00"},
      {"XST+3:30", "Sunday, 2026-12-13T22:00:05-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(agentic::timetool::FormatNow(t), c.want);
  }
}

}  // namespace
