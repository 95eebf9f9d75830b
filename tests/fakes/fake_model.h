// A fake OpenAI-compatible model service for tests: a real HTTP server on
// 127.0.0.1 (port 0) that plays scripted replies and records every request.
//
//   fakes::FakeModel model;
//   model.Push(fakes::ModelReply::Stream({fakes::ContentChunk("a"), fakes::ContentChunk("b", "stop")}));
//   model.Push(fakes::ModelReply::Json(fakes::WholeReply("hello")));
//   model.Push(fakes::ModelReply::Status(401, "bad key"));
//   model.Push(fakes::ModelReply::EventStream().Event(fakes::ContentChunk("a")).Hang());
//   auto client = openai::New("key", model.BaseURL());
//   ...
//   model.Requests()[0].json["messages"]
//
// Chat requests (POST .../chat/completions) take the next reply of the chat
// queue, embeddings requests (POST .../embeddings) the next of the embeddings
// queue. When a queue is empty its responder, if set, makes the reply from the
// request; otherwise the answer is 500 "fake model: no scripted reply".
//
// Every reply is sent with chunked transfer encoding step by step, so a
// script can pause between pieces (Stall), go silent until the fake is
// destroyed or Release()d (Hang), or drop the connection mid-body (Cut).
//
// Thread-safety: all members may be called from any thread while the server
// runs; the destructor ends hangs and stalls at once and stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace fakes {

class ModelReply {
 public:
  struct Step {
    enum Kind { kWrite, kStall, kHang, kCut } kind = kWrite;
    std::string bytes;                   // kWrite
    std::chrono::milliseconds pause{0};  // kStall
  };

  // 200, application/json, `body` as it is.
  static ModelReply Json(const nlohmann::json& body);
  // `status` with a text body, such as 401 "bad key".
  static ModelReply Status(int status, std::string body, std::string content_type = "text/plain");
  // 200, text/event-stream: each chunk as "data: <json>\n\n", then "data: [DONE]\n\n" when `done`.
  static ModelReply Stream(const std::vector<nlohmann::json>& chunks, bool done = true);
  // 200, text/event-stream, no bytes yet: build it with the steps below.
  static ModelReply EventStream();
  // 200 with an embeddings body: one entry per vector, in order.
  static ModelReply Embeddings(const std::vector<std::vector<float>>& vectors);

  ModelReply& Event(const nlohmann::json& chunk);  // "data: <chunk>\n\n"
  ModelReply& Done();                               // "data: [DONE]\n\n"
  ModelReply& Raw(std::string bytes);               // bytes as they are
  ModelReply& Stall(std::chrono::milliseconds pause);  // silence for a while
  ModelReply& Hang();                               // silence until Release() or the fake's end
  ModelReply& Cut();                                // drop the connection here, body unfinished

  int status = 200;
  std::string content_type = "application/json";
  std::vector<Step> steps;
};

// Stream chunks.
nlohmann::json ContentChunk(const std::string& content, const std::string& finish_reason = "");
nlohmann::json ReasoningChunk(const std::string& reasoning);
// A tool-call fragment; an empty id or name is left out.
nlohmann::json ToolCallChunk(const std::string& id, const std::string& name, const std::string& arguments,
                             int index = 0);
nlohmann::json FinishChunk(const std::string& finish_reason);
// A chunk without choices that carries the usage.
nlohmann::json UsageChunk(std::int64_t prompt_tokens, std::int64_t completion_tokens);

// Whole replies.
nlohmann::json ToolCallJSON(const std::string& id, const std::string& name, const std::string& arguments);
nlohmann::json WholeReply(const std::string& content, const std::string& finish_reason = "stop",
                          const std::vector<nlohmann::json>& tool_calls = {});

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // as sent
  std::string body;
  nlohmann::json json;  // the body parsed, or null
  int remote_port = 0;  // the client's side of the connection (same port: connection reused)
};

// A deterministic embedding of `text` for tests: every word (a run of ASCII
// letters and digits, lower-cased; every other non-blank, non-punctuation
// character on its own, as CJK text has no blanks) adds a pseudo-random
// direction seeded by its hash, and the sum is normalised. Texts sharing
// words are near; texts without a common word are nearly orthogonal.
std::vector<float> HashEmbedding(std::string_view text, std::size_t dims);

// An embeddings reply made by HashEmbedding from the request's "input", with
// the requested "dimensions" (else `dims`) components.
ModelReply HashEmbeddingsReply(const struct RecordedRequest& request, std::size_t dims = 256);

class FakeModel {
 public:
  using Responder = std::function<ModelReply(const RecordedRequest&)>;

  FakeModel();
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;

  void Push(ModelReply reply);            // next chat reply
  void PushEmbeddings(ModelReply reply);  // next embeddings reply
  void OnChat(Responder responder);       // chat replies once the queue is empty
  void OnEmbeddings(Responder responder);

  // Ends every Hang now (later hangs return at once).
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until `n` requests have arrived; false after `timeout`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  ModelReply next(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ModelReply> chat_;          // guarded by mu_
  std::deque<ModelReply> embeddings_;    // guarded by mu_
  Responder on_chat_, on_embeddings_;    // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  bool released_ = false;                // guarded by mu_
};

}  // namespace fakes
