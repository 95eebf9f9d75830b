// The clock tool of the knowledge agent: `time_now`.
//
// Thread-safety: reentrant.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "openai/tool/tool.h"

namespace agentic::timetool {

// time_now. Each call builds a new tool value.
std::vector<openai::tool::Tool> All();

// The local time as "Monday, 2026-12-14T09:30:05+08:00" (Z for UTC).
std::string FormatNow(std::chrono::system_clock::time_point now);

}  // namespace agentic::timetool
