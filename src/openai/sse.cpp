/*
 * Feed splits incoming bytes into lines, and line decodes each "data: " event into a StreamChunk.
 * It folds the chunk's first choice into the accumulated id, model, role, finish reason, text,
 * reasoning, usage and tool-call fragments. Reply assembles these into one Message, and
 * CallAssembler turns the fragment sequence into whole calls.
 */
#include "openai/sse.h"

#include <fmt/format.h>

namespace openai {

void CallAssembler::Append(const ToolCall& fragment) {
  // Fragments (id a, arguments {"x), (no id, arguments ":1}) and (id b, arguments {}) leave call a
  // with {"x":1} in done_ and call b as current.
  if (!fragment.ID.empty() && (!current_ || current_->ID != fragment.ID)) {
    if (current_) done_.push_back(std::move(*current_));
    current_ = fragment;
    return;
  }
  if (!current_) return;
  current_->Function.Arguments += fragment.Function.Arguments;
}

std::vector<ToolCall> CallAssembler::Result() const {
  // Returns a copy, so Result can be called mid-stream while the assembler keeps accumulating.
  std::vector<ToolCall> out = done_;
  if (current_) out.push_back(*current_);
  return out;
}

StreamReader::StreamReader(Callback callback, std::size_t max_line)
    : callback_(std::move(callback)), max_line_(max_line) {}

act::Status StreamReader::Feed(std::string_view data) {
  // Once "[DONE]" is read the loop stops, so the rest of this piece and every later piece are
  // ignored.
  while (!data.empty() && !done_) {
    std::size_t end = data.find('\n');
    // With no line feed left, the partial line is kept for the next piece; the length limit
    // includes bytes buffered earlier.
    if (end == std::string_view::npos) {
      if (pending_.size() + data.size() > max_line_) {
        return act::Fail(act::Error(fmt::format("stream line longer than {} bytes", max_line_)));
      }
      pending_.append(data);
      return {};
    }
    // The piece keeps its line feed, which counts toward max_line_: with max_line_ 10, ten text
    // bytes plus the line feed fail.
    std::string_view piece = data.substr(0, end + 1);
    data.remove_prefix(end + 1);
    act::Status ok;
    if (pending_.empty()) {
      if (piece.size() > max_line_) {
        return act::Fail(act::Error(fmt::format("stream line longer than {} bytes", max_line_)));
      }
      ok = line(piece);
    } else {
      if (pending_.size() + piece.size() > max_line_) {
        return act::Fail(act::Error(fmt::format("stream line longer than {} bytes", max_line_)));
      }
      pending_.append(piece);
      ok = line(pending_);
      pending_.clear();
    }
    if (!ok) return ok;
  }
  return {};
}

act::Status StreamReader::line(std::string_view text) {
  if (text.size() <= 6 || !text.starts_with("data: ")) return {};
  std::string_view rest = text.substr(6);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' || rest.back() == '\n')) {
    rest.remove_suffix(1);
  }
  if (rest == "[DONE]") {
    done_ = true;
    return {};
  }
  act::Result<StreamChunk> chunk = ParseStreamChunk(rest);
  if (!chunk) return act::Fail(act::Errorf("bad stream chunk: {}", chunk.error()));
  // Only the first choice is used. A chunk without choices still has its usage taken below.
  if (!chunk->Choices.empty()) {
    StreamChoice& choice = chunk->Choices.front();
    if (!chunk->ID.empty()) id_ = chunk->ID;
    if (!chunk->Model.empty()) model_ = chunk->Model;
    if (!choice.Delta.Role.empty()) role_ = choice.Delta.Role;
    if (!choice.FinishReason.empty()) finish_ = choice.FinishReason;
    for (const ToolCall& fragment : choice.Delta.ToolCalls) calls_.Append(fragment);
    content_ += choice.Delta.Content;
    reasoning_ += choice.Delta.ReasoningContent;
    if (callback_) {
      // The callback sees this chunk's text but the finish reason accumulated so far, and an error
      // from it stops the feed.
      act::Status ok = callback_(choice.Delta.Content, choice.Delta.ReasoningContent, finish_);
      if (!ok) return ok;
    }
  }
  if (chunk->Usage.TotalTokens > 0) usage_ = chunk->Usage;
  return {};
}

Message StreamReader::Reply() const {
  Message m;
  m.ID = id_;
  m.Model = model_;
  m.Role = role_.empty() ? std::string(kRoleAssistant) : role_;
  m.Reasoning = reasoning_;
  m.Content = {ContentPart::TextPart(content_)};
  m.ToolCalls = calls_.Result();
  m.FinishReason = finish_;
  m.Usage = usage_;
  return m;
}

}  // namespace openai
