/*
 * Builds the JSON body of a chat-completions request and reads the two reply shapes back. ToJSON
 * turns a Schema into part of a tool announcement, and the announcements into the request's
 * "tools"; Marshal dumps the whole Request. ParseResponse and ParseStreamChunk share ReadText,
 * which turns every parse or read failure into an error value. Both hand nested messages,
 * tool-call fragments and usage records to ParseMessage by wrapping them in a synthetic assistant
 * message.
 */
#include "openai/request.h"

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

// Reads `text` as an object and runs `read` on it; failures come back as
// error values without a log report (a bad reply is the caller's business).
template <class T, class F>
act::Result<T> ReadText(std::string_view text, F&& read) {
  act::Result<nlohmann::json> value = ParseJSON(text);
  if (!value) return act::Fail(value.error());
  // Readers signal a bad field by raising. An act::Failure keeps its own error, and any other
  // std::exception becomes an error holding only its what() text.
  try {
    return read(*value);
  } catch (const act::Failure& f) {
    return act::Fail(f.error());
  } catch (const std::exception& e) {
    return act::Fail(act::Error(e.what()));
  }
}

Usage ReadUsage(const nlohmann::json& object) {
  const nlohmann::json* u = Find(object, "usage");
  // A reply without "usage" gets a default Usage rather than an error.
  if (u == nullptr) return {};
  // The message reader knows the usage record; reuse it through a message.
  act::Result<Message> m = ParseMessage(nlohmann::json{{"role", "assistant"}, {"usage", *u}});
  // Raising here lets ReadText turn a malformed usage record into the caller's error value.
  if (!m) act::Raise(m.error());
  return m->Usage.value_or(Usage{});
}

}  // namespace

// Writes only the keys whose member is set, recursing into property, item and value schemas.
// Properties come out in the std::map's sorted name order.
ojson ToJSON(const Schema& s) {
  ojson out = ojson::object();
  out["type"] = s.Type;
  if (!s.Properties.empty()) {
    ojson props = ojson::object();
    for (const auto& [name, schema] : s.Properties) props[name] = ToJSON(schema);
    out["properties"] = std::move(props);
  }
  if (!s.Required.empty()) out["required"] = s.Required;
  if (s.Items) out["items"] = ToJSON(*s.Items);
  if (!s.Enum.empty()) {
    ojson values = ojson::array();
    // Enum values are held as plain json and are converted one by one into the ordered kind.
    for (const nlohmann::json& v : s.Enum) values.push_back(ojson(v));
    out["enum"] = std::move(values);
  }
  if (!s.Description.empty()) out["description"] = s.Description;
  if (s.AdditionalProperties) out["additionalProperties"] = ToJSON(*s.AdditionalProperties);
  return out;
}

ojson ToJSON(const ToolDeclaration& announcement) {
  ojson fn = ojson::object();
  fn["name"] = announcement.Function.Name;
  fn["description"] = announcement.Function.Description;
  fn["parameters"] = ToJSON(announcement.Function.Parameters);
  ojson out = ojson::object();
  out["type"] = announcement.Type;
  out["function"] = std::move(fn);
  return out;
}

ojson ToJSON(const Request& r) {
  // Keys inserted in ascending byte order.
  ojson out = ojson::object();
  // ordered_json keeps insertion order, so a new key must be inserted at its byte-order place to
  // keep the body sorted.
  if (r.MaxTokens > 0) out["max_tokens"] = r.MaxTokens;
  ojson messages = ojson::array();
  for (const Message& m : r.Messages) messages.push_back(ToJSON(m));
  out["messages"] = std::move(messages);
  out["model"] = r.Model;
  out["n"] = 1;
  // Both empty and "auto" omit the key; for example "high" is written as reasoning_effort "high".
  if (!r.Reasoning.empty() && r.Reasoning != "auto") out["reasoning_effort"] = r.Reasoning;
  if (r.Stream) {
    out["stream"] = true;
    // StreamReader takes a chunk's usage only when its total is positive, so the usage record
    // requested here is the one the reply keeps.
    out["stream_options"] = ojson{{"include_usage", true}};
  }
  // The comparison is exact: 1.0 is omitted, while 0.7 or 1.0000001 is written.
  if (r.Temperature != 1.0) out["temperature"] = r.Temperature;
  if (!r.Tools.empty()) {
    ojson tools = ojson::array();
    for (const ToolDeclaration& t : r.Tools) tools.push_back(ToJSON(t));
    out["tools"] = std::move(tools);
  }
  return out;
}

std::string Marshal(const Request& request) { return act::DumpJSON(ToJSON(request)); }

// A missing "choices" leaves the list empty. Each choice must be an object with a "message" for
// ParseMessage to read, and the first bad choice fails the whole reply.
act::Result<Response> ParseResponse(std::string_view text) {
  return ReadText<Response>(text, [](const nlohmann::json& v) {
    RequireObject(v, "response");
    Response r;
    ReadField(v, "id", r.ID, "response");
    ReadField(v, "created", r.Created, "response");
    ReadField(v, "model", r.Model, "response");
    if (const nlohmann::json* choices = Find(v, "choices")) {
      if (!choices->is_array()) act::Raisef("response: choices: expected array, got {}", JSONTypeName(*choices));
      for (const nlohmann::json& c : *choices) {
        RequireObject(c, "response: choice");
        Choice choice;
        ReadField(c, "index", choice.Index, "response: choice");
        ReadField(c, "finish_reason", choice.FinishReason, "response: choice");
        const nlohmann::json* m = Find(c, "message");
        if (m == nullptr) act::Raisef("response: choice without message");
        choice.Message = act::Ensure(ParseMessage(*m));
        r.Choices.push_back(std::move(choice));
      }
    }
    r.Usage = ReadUsage(v);
    return r;
  });
}

// Works like ParseResponse, except that each choice carries an optional "delta". A choice without
// one keeps an empty Delta, and a chunk may have no choices at all.
act::Result<StreamChunk> ParseStreamChunk(std::string_view text) {
  return ReadText<StreamChunk>(text, [](const nlohmann::json& v) {
    RequireObject(v, "chunk");
    StreamChunk chunk;
    ReadField(v, "id", chunk.ID, "chunk");
    ReadField(v, "created", chunk.Created, "chunk");
    ReadField(v, "model", chunk.Model, "chunk");
    if (const nlohmann::json* choices = Find(v, "choices")) {
      if (!choices->is_array()) act::Raisef("chunk: choices: expected array, got {}", JSONTypeName(*choices));
      for (const nlohmann::json& c : *choices) {
        RequireObject(c, "chunk: choice");
        StreamChoice choice;
        ReadField(c, "index", choice.Index, "chunk: choice");
        ReadField(c, "finish_reason", choice.FinishReason, "chunk: choice");
        if (const nlohmann::json* d = Find(c, "delta")) {
          RequireObject(*d, "chunk: delta");
          ReadField(*d, "role", choice.Delta.Role, "chunk: delta");
          ReadField(*d, "content", choice.Delta.Content, "chunk: delta");
          ReadField(*d, "reasoning_content", choice.Delta.ReasoningContent, "chunk: delta");
          if (const nlohmann::json* calls = Find(*d, "tool_calls")) {
            if (!calls->is_array()) {
              act::Raisef("chunk: delta: tool_calls: expected array, got {}", JSONTypeName(*calls));
            }
            // A fragment is a partial tool call; the message reader knows the shape.
            act::Result<Message> m =
                ParseMessage(nlohmann::json{{"role", "assistant"}, {"tool_calls", *calls}});
            if (!m) act::Raise(m.error());
            // Only the parsed calls are kept; the rest of the synthetic message is dropped.
            choice.Delta.ToolCalls = std::move(m->ToolCalls);
          }
        }
        chunk.Choices.push_back(std::move(choice));
      }
    }
    // Usage is read whether or not the chunk has choices.
    chunk.Usage = ReadUsage(v);
    return chunk;
  });
}

}  // namespace openai
