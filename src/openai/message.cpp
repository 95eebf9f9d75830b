/*
 * Converts chat messages to and from JSON. The ToJSON overloads build ordered_json objects,
 * inserting keys in their written order and leaving out empty fields, plus the history-only fields
 * on Verbatim copies; Marshal then dumps that to text. Reading goes through ReadMessage and its
 * helpers, which raise act::Failure on bad input. Quiet turns those raises into act::Result for
 * ParseMessage and ParseContentPart. UnmarshalMessage first turns text into a JSON value with
 * ParseJSON.
 */
#include "openai/message.h"

#include <utility>

#include "act/assert.h"
#include "act/gofmt.h"
#include "openai/json_read.h"

namespace openai {

using detail::Find;
using detail::ReadField;
using detail::RequireObject;
using ojson = nlohmann::ordered_json;

namespace {

// meta is accepted because the history stores the client's own records.
bool ValidRole(std::string_view role) {
  return role == kRoleMeta || role == kRoleTool || role == kRoleUser || role == kRoleSystem ||
         role == kRoleAssistant;
}

// The parts that are written: empty texts and empty URLs are dropped.
std::vector<const ContentPart*> WrittenParts(const std::vector<ContentPart>& parts) {
  std::vector<const ContentPart*> out;
  for (const ContentPart& p : parts) {
    // An empty text or URL writes nothing, which also affects the one-string content form in
    // ToJSON(Message).
    if (p.Type == kPartText && p.Text.empty()) continue;
    if (p.Type == kPartImageURL && p.Image.URL.empty()) continue;
    out.push_back(&p);
  }
  return out;
}

ToolCall ReadToolCall(const nlohmann::json& v) {
  RequireObject(v, "tool call");
  ToolCall call;
  ReadField(v, "id", call.ID, "tool call");
  ReadField(v, "type", call.Type, "tool call");
  // Missing keys leave fields empty; "function", when present and not null, must be an object.
  if (const nlohmann::json* f = Find(v, "function")) {
    RequireObject(*f, "tool call: function");
    ReadField(*f, "name", call.Function.Name, "tool call: function");
    ReadField(*f, "arguments", call.Function.Arguments, "tool call: function");
  }
  return call;
}

Usage ReadUsage(const nlohmann::json& v) {
  RequireObject(v, "usage");
  Usage u;
  ReadField(v, "prompt_tokens", u.PromptTokens, "usage");
  ReadField(v, "completion_tokens", u.CompletionTokens, "usage");
  ReadField(v, "total_tokens", u.TotalTokens, "usage");
  // The key's presence alone creates a details record: {} gives a record with a zero count, which
  // ToJSON writes back as {}.
  if (const nlohmann::json* d = Find(v, "prompt_tokens_details")) {
    RequireObject(*d, "usage: prompt_tokens_details");
    PromptTokensDetails details;
    ReadField(*d, "cached_tokens", details.CachedTokens, "usage: prompt_tokens_details");
    u.PromptTokensDetails = details;
  }
  if (const nlohmann::json* d = Find(v, "completion_tokens_details")) {
    RequireObject(*d, "usage: completion_tokens_details");
    CompletionTokensDetails details;
    ReadField(*d, "reasoning_tokens", details.ReasoningTokens, "usage: completion_tokens_details");
    u.CompletionTokensDetails = details;
  }
  return u;
}

ContentPart ReadPart(const nlohmann::json& v) {
  RequireObject(v, "content part");
  ContentPart raw;
  ReadField(v, "type", raw.Type, "content part");
  ReadField(v, "text", raw.Text, "content part");
  if (const nlohmann::json* img = Find(v, "image_url")) {
    RequireObject(*img, "content part: image_url");
    ReadField(*img, "url", raw.Image.URL, "content part: image_url");
  }
  // The result is rebuilt through the factory, so fields that do not belong to the type are
  // dropped, e.g. a text part's image_url.
  if (raw.Type == kPartText) return ContentPart::TextPart(std::move(raw.Text));
  if (raw.Type == kPartImageURL) return ContentPart::ImagePart(std::move(raw.Image.URL));
  // Any other type, including a missing one (empty), raises.
  act::Raisef("invalid part type: {}", raw.Type);
}

std::vector<ContentPart> ReadContent(const nlohmann::json& v) {
  if (v.is_array()) {
    // A failure in any part discards the whole array attempt.
    try {
      std::vector<ContentPart> parts;
      parts.reserve(v.size());
      for (const nlohmann::json& p : v) parts.push_back(ReadPart(p));
      return parts;
    } catch (const act::Failure&) {
      // Falls through to the string attempt, whose error is the one reported.
    }
  }
  // A rejected array also lands here and gets this generic message: [{"type":"audio"}] reports
  // "got array".
  if (!v.is_string()) {
    act::Raisef("message: content: expected string or list of text and image_url parts, got {}",
                JSONTypeName(v));
  }
  // "" becomes one empty text part, which WrittenParts drops when the message is written again.
  return {ContentPart::TextPart(v.get<std::string>())};
}

Message ReadMessage(const nlohmann::json& v) {
  RequireObject(v, "message");
  Message m;
  ReadField(v, "id", m.ID, "message");
  ReadField(v, "role", m.Role, "message");
  ReadField(v, "reasoning_content", m.Reasoning, "message");
  ReadField(v, "tool_call_id", m.ToolCallID, "message");
  ReadField(v, "model", m.Model, "message");
  ReadField(v, "unix_secs", m.UnixSecs, "message");
  ReadField(v, "vendor", m.Vendor, "message");
  ReadField(v, "finish_reason", m.FinishReason, "message");
  if (const nlohmann::json* calls = Find(v, "tool_calls")) {
    if (!calls->is_array()) act::Raisef("message: tool_calls: expected array, got {}", JSONTypeName(*calls));
    for (const nlohmann::json& c : *calls) m.ToolCalls.push_back(ReadToolCall(c));
  }
  if (const nlohmann::json* u = Find(v, "usage")) m.Usage = ReadUsage(*u);
  // The role is checked after the scalar, tool_calls and usage fields, so their type errors win; a
  // missing role fails as "invalid role: ". Content is read only after this check.
  if (!ValidRole(m.Role)) act::Raisef("invalid role: {}", m.Role);
  if (const nlohmann::json* c = Find(v, "content")) m.Content = ReadContent(*c);
  return m;
}

// Catch without the log report: a malformed message is the caller's business.
template <class F>
auto Quiet(F&& body) -> act::Result<std::invoke_result_t<F>> {
  // act::Failure keeps its error; any other std::exception, such as a nlohmann conversion error,
  // becomes a plain error from its what().
  try {
    return body();
  } catch (const act::Failure& f) {
    return act::Fail(f.error());
  } catch (const std::exception& e) {
    return act::Fail(act::Error(e.what()));
  }
}

}  // namespace

std::string Message::Text() const {
  std::string out;
  for (const ContentPart& p : Content) {
    // Image parts are skipped and texts are joined without a separator: "a" and "b" give "ab".
    if (p.Type == kPartText) out += p.Text;
  }
  return out;
}

Message UserText(std::string text) {
  Message m;
  m.Role = kRoleUser;
  m.Content.push_back(ContentPart::TextPart(std::move(text)));
  return m;
}

ojson ToJSON(const ContentPart& part) {
  ojson out = ojson::object();
  out["type"] = part.Type;
  // Empty fields are left out of the part object; "type" is always written.
  if (!part.Text.empty()) out["text"] = part.Text;
  if (!part.Image.URL.empty()) out["image_url"] = ojson{{"url", part.Image.URL}};
  return out;
}

ojson ToJSON(const ToolCall& call) {
  ojson out = ojson::object();
  // All four tool call keys are written even when empty.
  out["id"] = call.ID;
  out["type"] = call.Type;
  ojson fn = ojson::object();
  fn["name"] = call.Function.Name;
  fn["arguments"] = call.Function.Arguments;
  out["function"] = std::move(fn);
  return out;
}

ojson ToJSON(const Usage& usage) {
  ojson out = ojson::object();
  out["prompt_tokens"] = usage.PromptTokens;
  out["completion_tokens"] = usage.CompletionTokens;
  out["total_tokens"] = usage.TotalTokens;
  if (usage.PromptTokensDetails) {
    ojson d = ojson::object();
    if (usage.PromptTokensDetails->CachedTokens != 0) d["cached_tokens"] = usage.PromptTokensDetails->CachedTokens;
    out["prompt_tokens_details"] = std::move(d);
  }
  if (usage.CompletionTokensDetails) {
    ojson d = ojson::object();
    if (usage.CompletionTokensDetails->ReasoningTokens != 0) {
      d["reasoning_tokens"] = usage.CompletionTokensDetails->ReasoningTokens;
    }
    out["completion_tokens_details"] = std::move(d);
  }
  return out;
}

ojson ToJSON(const Message& m) {
  // Keys are inserted in ascending byte order, which is the order written.
  ojson out = ojson::object();
  std::vector<const ContentPart*> parts = WrittenParts(m.Content);
  // Exactly one written text part becomes a plain string: parts [text "", text "hi"] are written
  // as "content":"hi". A single image part stays a list.
  if (parts.size() == 1 && parts[0]->Type == kPartText) {
    out["content"] = parts[0]->Text;
  } else if (!parts.empty()) {
    ojson list = ojson::array();
    for (const ContentPart* p : parts) list.push_back(ToJSON(*p));
    out["content"] = std::move(list);
  }
  // A verbatim copy drops finish_reason, id, unix_secs, usage and vendor, but keeps model and
  // reasoning_content.
  if (!m.verbatim && !m.FinishReason.empty()) out["finish_reason"] = m.FinishReason;
  if (!m.verbatim && !m.ID.empty()) out["id"] = m.ID;
  if (!m.Model.empty()) out["model"] = m.Model;
  if (!m.Reasoning.empty()) out["reasoning_content"] = m.Reasoning;
  // role is always written, even when empty.
  out["role"] = m.Role;
  if (!m.ToolCallID.empty()) out["tool_call_id"] = m.ToolCallID;
  if (!m.ToolCalls.empty()) {
    ojson calls = ojson::array();
    for (const ToolCall& c : m.ToolCalls) calls.push_back(ToJSON(c));
    out["tool_calls"] = std::move(calls);
  }
  // unix_secs is written even when it is 0, unless the copy is verbatim.
  if (!m.verbatim) out["unix_secs"] = m.UnixSecs;
  if (!m.verbatim && m.Usage) out["usage"] = ToJSON(*m.Usage);
  if (!m.verbatim && !m.Vendor.empty()) out["vendor"] = m.Vendor;
  return out;
}

std::string Marshal(const Message& message) { return act::DumpJSON(ToJSON(message)); }

act::Result<Message> ParseMessage(const nlohmann::json& value) {
  return Quiet([&] { return ReadMessage(value); });
}

act::Result<Message> UnmarshalMessage(std::string_view text) {
  act::Result<nlohmann::json> value = ParseJSON(text);
  if (!value) return act::Fail(value.error());
  return ParseMessage(*value);
}

act::Result<ContentPart> ParseContentPart(const nlohmann::json& value) {
  return Quiet([&] { return ReadPart(value); });
}

act::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    // Malformed text throws a nlohmann exception, which is caught below.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what.front() == '[') {
      // "[json.exception.parse_error.101] parse error at ..." keeps only the text after the first
      // "] ".
      if (std::size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return act::Fail(act::Error(std::move(what)));
  }
}

std::string_view JSONTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    // Any other type, binary included, is reported as "binary".
    default: return "binary";
  }
}

// nlohmann::json keeps object keys in a std::map, so they come out sorted, which matches the order
// ToJSON uses.
void to_json(nlohmann::json& out, const Message& message) { out = nlohmann::json(ToJSON(message)); }
void to_json(nlohmann::ordered_json& out, const Message& message) { out = ToJSON(message); }
void from_json(const nlohmann::json& in, Message& message) {
  act::Result<Message> parsed = ParseMessage(in);
  // Raising lets a parse failure propagate through nlohmann's get.
  if (!parsed) act::Raise(parsed.error());
  message = std::move(*parsed);
}

}  // namespace openai
