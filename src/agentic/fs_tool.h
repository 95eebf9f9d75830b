// The file tools of the knowledge agent (the chat sessions carry them too):
// fs_read, fs_write, fs_grep and fs_edit.
//
// Every path argument has passed the path guard before a tool body runs; the
// bodies open it as given (relative to the working directory) but beneath its
// allowed root (pathguard::OpenBeneath), so a link swapped in after the check
// cannot lead out. fs_write and fs_edit write only regular files, never wait
// on a FIFO, and refuse the guard's read-only set (pathguard::AddReadOnly:
// raw/ and the database files) with "path \"p\" not allowed".
// Results are compact JSON texts with sorted keys and HTML-safe escaping.
// Reading refuses files over kMaxFileSize bytes and lines over 1 MiB.
//
// Thread-safety: every call works on its own files; nothing is shared between
// calls except the path guard. Two calls writing one file are not serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "openai/tool/tool.h"

namespace agentic::fs {

inline constexpr std::int64_t kMaxFileSize = 10485760;
inline constexpr int kDefaultLineCount = 500;
inline constexpr int kMaxLineCount = 1000;
inline constexpr int kDefaultMatches = 100;
// Levels below its directory that fs_grep's recursive walk enters.
inline constexpr int kMaxWalkDepth = 64;

struct ReadArgs {
  std::string path{};
  std::int64_t start_line = 0;
  std::int64_t line_count = 0;
};

struct WriteArgs {
  std::string path{};
  std::string content{};
  bool append = false;
  bool overwrite = false;
};

struct EditArgs {
  std::string path{};
  std::string action{};
  std::int64_t line = 0;
  std::vector<std::string> text{};
  std::int64_t count = 0;
  std::string regex{};
  std::string find{};
  std::string subst{};
  std::string mode{};
  std::string output{};
};

struct GrepArgs {
  std::string path{};
  std::vector<std::string> patterns{};
  std::vector<std::string> exclude{};
  std::int64_t context = 0;
  std::string dir{};  // empty: the working directory
  std::vector<std::string> glob{};
  bool recursive = false;
  std::int64_t matches = 0;
};

// The shared line reader: calls `line` with each line, trailing blanks
// removed, until it returns false. Errors: "file \"p\": <stat error>",
// "file \"p\" is too large (over 10485760 bytes)", "failed to open file
// \"p\": <reason>", "file \"p\" is binary" (a line with a NUL byte; earlier
// lines have reached the callback), "failed to read file: <cause>".
act::Status scan(std::string_view path, const std::function<bool(std::string_view line)>& line);

// The four file tools, in the order the agent offers them: fs_read,
// fs_write, fs_grep, fs_edit. Each call builds new tool values.
std::vector<openai::tool::Tool> All();
openai::tool::Tool Read();
openai::tool::Tool Write();
openai::tool::Tool Grep();
openai::tool::Tool Edit();

// Tool bodies. Each returns the text for the model or the call's error.
act::Result<std::string> readFile(const ReadArgs& args);
act::Result<std::string> writeFile(const WriteArgs& args);
act::Result<std::string> editFile(const EditArgs& args);
act::Result<std::string> grepFiles(const GrepArgs& args);

}  // namespace agentic::fs
