// Writer — the log writer that turns every text line into one log entry.
//
// Bytes written are buffered until a line feed; each complete line becomes a
// LogItem stamped with the current time, carrying the writer's attributes
// (after placeholder substitution) and, with trace level 1 or 2, the call
// stack. The entry goes to the installed handler, or to standard error when
// none is installed. A Writer is an act::LogSink, so it can be passed to
// act::SetLogWriter.
//
// Placeholders: "{{name}}" in a line is replaced by the attribute `name` when
// it holds a text (the text), bytes (lower-case hex) or a list of texts (the
// elements joined by line feeds); every placeholder's name is removed from
// the entry's attributes. An attribute "trace" holding "0", "1" or "2"
// overrides the process-wide trace level for the writer's entries.
//
// Thread-safety: Write and Flush may be called from any thread; the writer's
// lock makes each Write, with the entries it produces, one critical section.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "act/log.h"
#include "yal/item.h"

namespace yal {

struct WriterOptions {
  Attributes attrs;    // given to every entry the writer makes
  bool debug = false;  // a debug writer logs only when the debug flag is on
};

class Writer : public act::LogSink {
 public:
  explicit Writer(WriterOptions options = {});

  // Takes all bytes; complete lines are logged at once, the rest waits for
  // the next Write or Flush.
  void Write(std::string_view bytes) override;
  // Logs an unfinished line, if any.
  void Flush();

 private:
  void logLine(std::string_view line);  // under mu_

  std::mutex mu_;
  const Attributes attrs_;
  const bool debug_;
  std::string buffer_;  // unfinished line; guarded by mu_
};

std::shared_ptr<Writer> NewWriter(WriterOptions options = {});

}  // namespace yal
