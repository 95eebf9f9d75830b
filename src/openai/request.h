// The request body sent to the chat-completions endpoint and the two reply
// shapes read back: a whole reply (Response) and one event of a streamed
// reply (StreamChunk). Also the parameter Schema and the tool announcement
// (ToolDeclaration) that describe a tool to the model.
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/error.h"
#include "openai/message.h"

namespace openai {

// The subset of JSON Schema used for tool parameters. Type is "object",
// "string", "integer", "boolean" or "array"; every other key is left out
// when empty.
struct Schema {
  std::string Type;                           // "type", always written
  std::map<std::string, Schema> Properties;   // "properties", names in ascending byte order
  std::vector<std::string> Required;          // "required"
  std::shared_ptr<Schema> Items;              // "items": element schema of an array
  std::vector<nlohmann::json> Enum;           // "enum": allowed values of any JSON type
  std::string Description;                    // "description"
  std::shared_ptr<Schema> AdditionalProperties;  // "additionalProperties": values of an open object
};

struct Function {
  std::string Name;         // "name"
  std::string Description;  // "description", written even when empty
  Schema Parameters;        // "parameters", always written
};

// How one tool is announced to the model (the request's "tools" entries).
struct ToolDeclaration {
  std::string Type = "function";  // "type"
  openai::Function Function;      // "function"
};

struct Request {
  std::int64_t MaxTokens = 0;      // "max_tokens", written when > 0
  std::vector<Message> Messages;   // "messages", each by its verbatim flag
  std::string Model;               // "model", always written
  std::string Reasoning;           // "reasoning_effort", unless empty or "auto"
  bool Stream = false;             // "stream" and "stream_options"
  double Temperature = 1.0;        // "temperature", unless exactly 1.0
  std::vector<ToolDeclaration> Tools;  // "tools", when not empty
};

struct Choice {
  std::int64_t Index = 0;    // "index"
  openai::Message Message;   // "message", read by the message rules
  std::string FinishReason;  // "finish_reason"
};

// A whole (not streamed) reply.
struct Response {
  std::string ID;                // "id"
  std::int64_t Created = 0;      // "created"
  std::string Model;             // "model"
  std::vector<Choice> Choices;   // "choices"
  openai::Usage Usage;           // "usage"
};

struct Delta {
  std::string Role;                 // "role"
  std::string Content;              // "content"
  std::string ReasoningContent;     // "reasoning_content"
  std::vector<ToolCall> ToolCalls;  // "tool_calls": fragments of calls
};

struct StreamChoice {
  std::int64_t Index = 0;    // "index"
  openai::Delta Delta;       // "delta"
  std::string FinishReason;  // "finish_reason"
};

// One event of a streamed reply.
struct StreamChunk {
  std::string ID;
  std::int64_t Created = 0;
  std::string Model;
  std::vector<StreamChoice> Choices;
  openai::Usage Usage;
};

nlohmann::ordered_json ToJSON(const Schema& schema);
nlohmann::ordered_json ToJSON(const ToolDeclaration& announcement);
// The request body: keys in ascending byte order, "n" always 1.
nlohmann::ordered_json ToJSON(const Request& request);
std::string Marshal(const Request& request);

act::Result<Response> ParseResponse(std::string_view text);
act::Result<StreamChunk> ParseStreamChunk(std::string_view text);

}  // namespace openai
