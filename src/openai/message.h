// Chat messages as the model service, the history files and the hub's history
// answers all write them.
//
// One JSON form serves three places, so its rules are strict: keys of a
// message are written in ascending byte order, empty fields are left out,
// content of exactly one text part is written as a plain string, and "<", ">",
// "&", U+2028 and U+2029 are escaped. A copy made by Verbatim() is what goes to
// the model: it drops the bookkeeping fields only the history needs (id, time,
// vendor, finish reason, usage).
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/error.h"

namespace openai {

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleTool = "tool";
// The client's own record (an error that ended an exchange); kept in the
// history, never sent to the model.
inline constexpr std::string_view kRoleMeta = "meta";

inline constexpr std::string_view kPartText = "text";
inline constexpr std::string_view kPartImageURL = "image_url";

struct ImageURL {
  std::string URL;  // "url"
  bool operator==(const ImageURL&) const = default;
};

// One piece of a message body: a "text" part uses Text, an "image_url" part
// uses Image.URL.
struct ContentPart {
  std::string Type;  // "type"
  std::string Text;  // "text"
  ImageURL Image;    // "image_url"

  static ContentPart TextPart(std::string text) { return {std::string(kPartText), std::move(text), {}}; }
  static ContentPart ImagePart(std::string url) { return {std::string(kPartImageURL), {}, {std::move(url)}}; }
  bool operator==(const ContentPart&) const = default;
};

struct FunctionCall {
  std::string Name;       // "name"
  std::string Arguments;  // "arguments": the JSON text exactly as the model produced it
  bool operator==(const FunctionCall&) const = default;
};

// A call requested by an assistant reply. All four keys are always written.
struct ToolCall {
  std::string ID;         // "id"
  std::string Type;       // "type", "function"
  FunctionCall Function;  // "function"
  bool operator==(const ToolCall&) const = default;
};

struct PromptTokensDetails {
  std::int64_t CachedTokens = 0;  // "cached_tokens", left out when 0
  bool operator==(const PromptTokensDetails&) const = default;
};

struct CompletionTokensDetails {
  std::int64_t ReasoningTokens = 0;  // "reasoning_tokens", left out when 0
  bool operator==(const CompletionTokensDetails&) const = default;
};

// Token counts of a reply; the three totals are always written, an absent
// details record is not.
struct Usage {
  std::int64_t PromptTokens = 0;      // "prompt_tokens"
  std::int64_t CompletionTokens = 0;  // "completion_tokens"
  std::int64_t TotalTokens = 0;       // "total_tokens"
  std::optional<openai::PromptTokensDetails> PromptTokensDetails;          // "prompt_tokens_details"
  std::optional<openai::CompletionTokensDetails> CompletionTokensDetails;  // "completion_tokens_details"
  bool operator==(const Usage&) const = default;
};

// One chat message. Role is one of user, assistant, system, tool, meta.
struct Message {
  std::string ID;                        // "id": given by the model service to a reply
  std::string Role;                      // "role"
  std::string Reasoning;                 // "reasoning_content"
  std::vector<ContentPart> Content;      // "content"
  std::vector<ToolCall> ToolCalls;       // "tool_calls"
  std::string ToolCallID;                // "tool_call_id": in a tool message, the call it answers
  std::string Model;                     // "model"
  std::int64_t UnixSecs = 0;             // "unix_secs"
  std::string Vendor;                    // "vendor"
  std::string FinishReason;              // "finish_reason"; in a meta message the error's first line
  std::optional<openai::Usage> Usage;    // "usage"
  // Set only on copies that go to the model; never written, never read.
  bool verbatim = false;

  // A copy marked for the model; this message is unchanged.
  Message Verbatim() const {
    Message copy = *this;
    copy.verbatim = true;
    return copy;
  }
  // The texts of all "text" parts joined, in order.
  std::string Text() const;

  bool operator==(const Message&) const = default;
};

// A "user" message with one "text" part; every other field empty.
Message UserText(std::string text);

// The message as one JSON object (keys in ascending byte order).
nlohmann::ordered_json ToJSON(const Message& message);
// The message as JSON text with the escaping of the system's JSON writer.
std::string Marshal(const Message& message);

// Reads a message from a JSON value: fails with "invalid role: <role>" for a
// role outside the five, with the reader's error for malformed content.
act::Result<Message> ParseMessage(const nlohmann::json& value);
// Reads a message from JSON text.
act::Result<Message> UnmarshalMessage(std::string_view text);
// Reads one content part; a type other than text and image_url fails with
// "invalid part type: <type>".
act::Result<ContentPart> ParseContentPart(const nlohmann::json& value);

nlohmann::ordered_json ToJSON(const ContentPart& part);
nlohmann::ordered_json ToJSON(const ToolCall& call);
nlohmann::ordered_json ToJSON(const Usage& usage);

// JSON text to a value. The error names the position, without the library's
// "[json.exception...]" prefix.
act::Result<nlohmann::json> ParseJSON(std::string_view text);
// "null", "boolean", "number", "string", "array" or "object".
std::string_view JSONTypeName(const nlohmann::json& value);

// nlohmann adapters, so that messages nest in other JSON documents. from_json
// raises act::Failure with ParseMessage's error.
void to_json(nlohmann::json& out, const Message& message);
void to_json(nlohmann::ordered_json& out, const Message& message);
void from_json(const nlohmann::json& in, Message& message);

}  // namespace openai
