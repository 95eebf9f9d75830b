// Reading a streamed reply: the event-stream lines, the chunks they carry and
// the assembly of streamed tool-call fragments into whole calls.
//
// Thread-safety: one reader per reply, used by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "openai/message.h"
#include "openai/request.h"

namespace openai {

// Joins streamed tool-call fragments. A fragment with an id that differs from
// the current call's starts a new call; a fragment without an id (or with the
// current id) appends its arguments text to the current call, its name and
// type ignored. A fragment without an id before any call is dropped. The
// fragments' "index" is not used.
class CallAssembler {
 public:
  void Append(const ToolCall& fragment);
  std::vector<ToolCall> Result() const;

 private:
  std::vector<ToolCall> done_;
  std::optional<ToolCall> current_;
};

// Longest event-stream line accepted; a longer line fails the reply.
inline constexpr std::size_t kMaxStreamLine = 1 << 20;

// Reads an event stream fed in pieces of any size. Lines end at a line feed;
// a line counts when it is longer than 6 bytes and begins with "data: ". Its
// rest, without trailing blanks, tabs, CR and LF, is "[DONE]" (the end) or a
// StreamChunk. For each chunk with choices the first choice is used and the
// callback gets its content, its reasoning and the last non-empty finish
// reason so far; a chunk's usage with a positive total becomes the reply's.
class StreamReader {
 public:
  using Callback =
      std::function<act::Status(std::string_view content, std::string_view reasoning, std::string_view finish)>;

  explicit StreamReader(Callback callback, std::size_t max_line = kMaxStreamLine);

  // Feeds body bytes. Fails with a chunk that cannot be read, an over-long
  // line or the callback's error; bytes after "[DONE]" are ignored.
  act::Status Feed(std::string_view data);
  // True once "[DONE]" was read.
  bool done() const { return done_; }

  // The reply so far: ID, Model, Role (or "assistant"), Reasoning, exactly
  // one text part with the content, the assembled calls, FinishReason and
  // Usage when one was received. A last line without a line feed is dropped.
  Message Reply() const;

 private:
  act::Status line(std::string_view line);

  Callback callback_;
  std::size_t max_line_;
  std::string pending_;  // a line begun in an earlier piece
  bool done_ = false;

  std::string id_, model_, role_, finish_;
  std::string content_, reasoning_;
  CallAssembler calls_;
  std::optional<Usage> usage_;
};

}  // namespace openai
