// Conversation history stores: where a chat client keeps the messages of one
// conversation.
//
// The folder store keeps one JSON Lines file per conversation under a root
// directory (root/<s1>/<s2>/.../<sn>.jsonl, one message per line as
// openai::Marshal writes it) and survives restarts; Replace writes a ".tmp"
// file and renames it over the history, so a reader sees the old or the new
// history, never a mix. The memory store keeps at most 100 messages, the
// system message included.
//
// Thread-safety: none of its own. A client uses its store under the client's
// lock; two stores bound to the same file are not coordinated.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "act/error.h"
#include "openai/message.h"

namespace openai::history {

class Manager {
 public:
  virtual ~Manager() = default;
  // Attaches the store to one conversation named by one or more segments.
  virtual act::Status Bind(const std::vector<std::string>& path) = 0;
  // All messages of the bound conversation, oldest first.
  virtual act::Result<std::vector<Message>> Load() = 0;
  // Adds messages at the end.
  virtual act::Status Append(const std::vector<Message>& messages) = 0;
  // Makes the given messages the whole history.
  virtual act::Status Replace(const std::vector<Message>& messages) = 0;
};

// A folder store under `directory` (made absolute and created with its
// parents, mode 0755). Not bound yet: Load, Append and Replace fail with
// "not binded" until Bind succeeds.
//
// Bind fails with "history.Folder: empty session path" without segments and
// refuses a segment that is empty, ".", ".." or holds a "/" or NUL; it creates
// the parent directories and the file (mode 0644) without truncating it.
// Load of a missing file is an empty history; a line that is not a message
// fails the whole load.
act::Result<std::shared_ptr<Manager>> Folder(const std::filesystem::path& directory);

// A memory store. Bind empties it. After every Append and Replace a list of
// more than 100 messages keeps its last system message first and the newest
// others after it, 100 in all.
std::shared_ptr<Manager> Memory();

inline constexpr std::size_t kMemoryCap = 100;

}  // namespace openai::history
