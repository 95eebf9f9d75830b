// The knowledge processor's records: sources waiting to be integrated into
// the wiki, and the requests of the chat knowledge tools with their replies.
//
// Requests and responses live in memory only. A request's reply queue has
// room for exactly one reply, so the processor can always deliver its answer
// without waiting, even after the asking tool has given up.
//
// Thread-safety: plain values; a request is handed over whole through a
// queue and not touched by its sender afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "act/gofmt.h"
#include "act/sync.h"

namespace knowledge {

// One row of knowledge_sources, as the poller hands it to the worker.
struct KnowledgeSource {
  std::string ID;
  std::string Type;  // "chat", "webpage", "git" or "document"
  std::string SourceURL;
  std::string ChannelID;
  std::string Title;
  std::string ContentHash;
  std::string RawFilePath;  // relative to wiki_root, e.g. raw/chat/<id>.md
  std::string Metadata;
  std::string Tags;
  std::string AddedBy;
  act::SystemTime AddedAt{};
  std::string ProcessingStatus;
};

using KnowledgeRequestType = std::string;
inline constexpr std::string_view kRequestSearch = "search";
inline constexpr std::string_view kRequestSave = "save";
inline constexpr std::string_view kRequestList = "list";
inline constexpr std::string_view kRequestDocList = "doc_list";

struct KnowledgeResponse {
  std::string ID;  // the request's
  bool Success = false;
  std::string Result;  // the answer when Success
  std::string Error;   // the reason otherwise
};

using ReplyQueue = act::Channel<KnowledgeResponse>;

struct KnowledgeRequest {
  std::string ID;
  KnowledgeRequestType Type;
  // The handler's arguments. A text parameter counts only when it is a JSON
  // string, an integer parameter only when it is a JSON integer; anything
  // else reads as "" or 0 (ParamText, ParamInt).
  nlohmann::json Params = nlohmann::json::object();
  // Where the one reply goes; none for a save from the chat tools.
  std::shared_ptr<ReplyQueue> ReplyTo;
  std::string SessionID;
  std::string UserID;
};

std::string ParamText(const KnowledgeRequest& request, const std::string& key);
std::int64_t ParamInt(const KnowledgeRequest& request, const std::string& key);

// Whatever accepts knowledge requests: the processor, or a stand-in in tests.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  // Offers the request without waiting; a request that finds no room is
  // dropped (and so never answered).
  virtual void SubmitRequest(std::shared_ptr<KnowledgeRequest> request) = 0;
};

}  // namespace knowledge
