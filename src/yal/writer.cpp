/*
 * Turns written bytes into log entries. Write appends to a buffer under the writer's lock, hands
 * each complete line to logLine and keeps the unfinished tail, which Flush hands over later.
 * logLine works on a copy of the writer's attributes: substitute fills "{{name}}" placeholders and
 * drops the names used, a "trace" attribute may override the trace level and is removed, and the
 * LogItem goes to the installed handler or else to standard error.
 */
#include "yal/writer.h"

#include <unistd.h>

#include <fmt/format.h>

#include "yal/logging.h"

namespace yal {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Two lower-case hex digits per byte, so bytes {0x0a, 0xff} give "0aff".
std::string hexText(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Replaces the "{{name}}" placeholders of `line` from `attrs` and removes the
// name of every placeholder found from `attrs`.
std::string substitute(std::string_view line, Attributes& attrs) {
  if (line.find("{{") == std::string_view::npos) return std::string(line);
  std::string out;
  std::vector<std::string> found;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line.compare(i, 2, "{{") == 0) {
      std::size_t j = i + 2;
      while (j < line.size() && isNameChar(line[j])) ++j;
      // A placeholder needs at least one name character and a closing "}}"; "{{}}" or "{{a-b}}"
      // fail here and are copied one character at a time.
      if (j > i + 2 && line.compare(j, 2, "}}") == 0) {
        std::string name(line.substr(i + 2, j - i - 2));
        const auto it = attrs.find(name);
        const Value* value = it == attrs.end() ? nullptr : &it->second;
        if (const auto* text = value ? std::get_if<std::string>(value) : nullptr) {
          out += *text;
        } else if (const auto* bytes = value ? std::get_if<Bytes>(value) : nullptr) {
          out += hexText(*bytes);
        } else if (const auto* texts = value ? std::get_if<Texts>(value) : nullptr) {
          out += fmt::format("{}", fmt::join(*texts, "\n"));
        } else {
          // An absent name or a value of another type leaves the placeholder as written, yet its
          // name is still recorded and erased below.
          out += line.substr(i, j + 2 - i);
        }
        found.push_back(std::move(name));
        i = j + 2;
        continue;
      }
    }
    out += line[i++];
  }
  // Erasing only after the scan lets a name that appears twice be filled both times.
  for (const std::string& name : found) attrs.erase(name);
  return out;
}

}  // namespace

Writer::Writer(WriterOptions options) : attrs_(std::move(options.attrs)), debug_(options.debug) {
  buffer_.reserve(256);
}

std::shared_ptr<Writer> NewWriter(WriterOptions options) {
  return std::make_shared<Writer>(std::move(options));
}

void Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buffer_.append(bytes);
  std::size_t start = 0;
  // logLine reads straight from buffer_, which stays unchanged until the erase; with "a\nb" the
  // loop logs "a" and keeps "b".
  for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    logLine(std::string_view(buffer_).substr(start, nl - start));
  }
  buffer_.erase(0, start);
}

void Writer::Flush() {
  std::lock_guard lock(mu_);
  if (buffer_.empty()) return;
  logLine(buffer_);
  buffer_.clear();
}

void Writer::logLine(std::string_view line) {
  // The line is dropped here, but Write still removes it from the buffer, so it is not logged
  // later.
  if (debug_ && !DebugEnabled()) return;
  Attributes attrs = attrs_;
  std::string mesg = substitute(line, attrs);

  std::uint8_t level = TraceLevel();
  if (const auto it = attrs.find("trace"); it != attrs.end()) {
    const auto* text = std::get_if<std::string>(&it->second);
    // Only a single digit 0, 1 or 2 overrides the level; any other value is ignored, though the
    // attribute is still removed.
    if (text != nullptr && text->size() == 1 && (*text)[0] >= '0' && (*text)[0] <= '2') {
      level = static_cast<std::uint8_t>((*text)[0] - '0');
    }
    attrs.erase(it);
  }

  LogItem entry;
  entry.When = Now();
  entry.Mesg = std::move(mesg);
  entry.Attr = std::move(attrs);
  if (level > 0) entry.Attr[std::string(kCallstack)] = Frames(level == 1 ? 1 : 0);

  if (std::shared_ptr<Handler> handler = InstalledHandler()) {
    handler->Emit(entry);
  } else {
    writeAll(STDERR_FILENO, entry.Format());
  }
}

}  // namespace yal
