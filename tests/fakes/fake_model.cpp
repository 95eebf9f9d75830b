/*
 * Serves scripted model replies over HTTP from an httplib server on loopback and builds the JSON
 * those replies carry. Each POST is recorded first, then next() takes the front of the embeddings
 * or chat queue by path, falls back to the matching responder, or answers 500. The chosen
 * ModelReply is a list of steps that a chunked content provider plays in order. Writes go to the
 * client, Stall and Hang wait on the shared condition variable until a pause ends or Release is
 * called, and Cut drops the connection.
 */
#include "fakes/fake_model.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace fakes {
namespace {

// Frames one chunk as a server-sent event: a data line followed by the blank line that ends the
// event.
std::string DataLine(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::uint64_t Fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

// Deterministic bag-of-words vector: each token seeds a pseudo-random vector that is added into
// sum, and the total is scaled to unit length. Texts that share tokens point in similar
// directions, and equal texts give equal vectors. A run of ASCII letters and digits, lower-cased,
// is one token, and each non-ASCII UTF-8 character is a token of its own, so "Hi, there" gives
// "hi" and "there".
std::vector<float> HashEmbedding(std::string_view text, std::size_t dims) {
  std::vector<double> sum(dims, 0.0);
  auto add = [&](std::string_view word) {
    // The seed depends only on the token, and seed + d gives each dimension its own value.
    const std::uint64_t seed = Fnv(word);
    for (std::size_t d = 0; d < dims; ++d) {
      // Uniform in [-1, 1).
      sum[d] += static_cast<double>(SplitMix(seed + d) >> 11) * 0x1.0p-52 - 1.0;
    }
  };
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) {
        word += static_cast<char>(std::tolower(c));
      } else if (!word.empty()) {
        add(word);
        word.clear();
      }
      ++i;
      continue;
    }
    // A non-ASCII character ends any ASCII word before it.
    if (!word.empty()) {
      add(word);
      word.clear();
    }
    // The lead byte gives the character's byte length, and a continuation or invalid byte counts
    // as one. The length is clipped so a truncated character at the end does not read past the
    // text.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    len = std::min(len, text.size() - i);
    std::string_view ch = text.substr(i, len);
    // CJK punctuation and full-width forms (U+3000..U+303F, U+FF00..U+FF3F) part words.
    const bool punct = ch.starts_with("\xE3\x80") || ch.starts_with("\xEF\xBC");
    if (!punct) add(ch);
    i += len;
  }
  if (!word.empty()) add(word);
  double norm = 0;
  for (double v : sum) norm += v * v;
  std::vector<float> out(dims, 0.0f);
  // Text with no tokens leaves norm at 0, so zeros are returned instead of dividing by zero.
  if (norm == 0) return out;
  norm = std::sqrt(norm);
  for (std::size_t d = 0; d < dims; ++d) out[d] = static_cast<float>(sum[d] / norm);
  return out;
}

// Reads input only when it is a string, so other forms embed "" and give zeros; an integer
// dimensions field overrides dims.
ModelReply HashEmbeddingsReply(const RecordedRequest& request, std::size_t dims) {
  std::string input;
  if (request.json.is_object()) {
    if (auto it = request.json.find("input"); it != request.json.end() && it->is_string()) input = it->get<std::string>();
    if (auto it = request.json.find("dimensions"); it != request.json.end() && it->is_number_integer()) {
      dims = it->get<std::size_t>();
    }
  }
  return ModelReply::Embeddings({HashEmbedding(input, dims)});
}

ModelReply ModelReply::Json(const nlohmann::json& body) {
  ModelReply r;
  r.Raw(body.dump());
  return r;
}

ModelReply ModelReply::Status(int status, std::string body, std::string content_type) {
  ModelReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  // The body becomes a single write step, so it is sent as one chunk.
  r.Raw(std::move(body));
  return r;
}

// An event stream with no steps yet; the body stays empty until Event or Done adds some.
ModelReply ModelReply::EventStream() {
  ModelReply r;
  r.content_type = "text/event-stream";
  return r;
}

ModelReply ModelReply::Stream(const std::vector<nlohmann::json>& chunks, bool done) {
  ModelReply r = EventStream();
  for (const nlohmann::json& c : chunks) r.Event(c);
  // done appends the [DONE] sentinel after the chunks; false leaves the stream without it.
  if (done) r.Done();
  return r;
}

ModelReply ModelReply::Embeddings(const std::vector<std::vector<float>>& vectors) {
  nlohmann::json data = nlohmann::json::array();
  // Each vector gets its position as its index, and usage is fixed at one token.
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  }
  return Json({{"object", "list"},
               {"data", data},
               {"model", "fake-embedding"},
               {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}});
}

ModelReply& ModelReply::Event(const nlohmann::json& chunk) { return Raw(DataLine(chunk)); }
ModelReply& ModelReply::Done() { return Raw("data: [DONE]\n\n"); }

// Each builder call appends one step and returns *this for chaining; the provider plays steps in
// the order they were added.
ModelReply& ModelReply::Raw(std::string bytes) {
  steps.push_back({Step::kWrite, std::move(bytes), {}});
  return *this;
}

ModelReply& ModelReply::Stall(std::chrono::milliseconds pause) {
  steps.push_back({Step::kStall, {}, pause});
  return *this;
}

ModelReply& ModelReply::Hang() {
  steps.push_back({Step::kHang, {}, {}});
  return *this;
}

ModelReply& ModelReply::Cut() {
  steps.push_back({Step::kCut, {}, {}});
  return *this;
}

nlohmann::json ContentChunk(const std::string& content, const std::string& finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"delta", {{"content", content}}}};
  // An empty finish_reason becomes JSON null rather than "".
  choice["finish_reason"] = finish_reason.empty() ? nlohmann::json() : nlohmann::json(finish_reason);
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", "fake-model"}, {"choices", {choice}}};
}

nlohmann::json ReasoningChunk(const std::string& reasoning) {
  nlohmann::json c = ContentChunk("");
  // Replacing the delta leaves reasoning_content as its only key, with no content key.
  c["choices"][0]["delta"] = {{"reasoning_content", reasoning}};
  return c;
}

nlohmann::json ToolCallChunk(const std::string& id, const std::string& name, const std::string& arguments, int index) {
  nlohmann::json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  // id and type appear only for a non-empty id, and name only when non-empty, so later fragments
  // of one call can carry just the index and more arguments.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  if (!name.empty()) call["function"]["name"] = name;
  nlohmann::json c = ContentChunk("");
  c["choices"][0]["delta"] = {{"tool_calls", {call}}};
  return c;
}

nlohmann::json FinishChunk(const std::string& finish_reason) {
  nlohmann::json c = ContentChunk("", finish_reason);
  // The empty delta object leaves finish_reason as the chunk's only signal.
  c["choices"][0]["delta"] = nlohmann::json::object();
  return c;
}

nlohmann::json UsageChunk(std::int64_t prompt_tokens, std::int64_t completion_tokens) {
  // choices is empty and total_tokens is the sum, so 10 and 4 give 14.
  return {{"id", "chatcmpl-fake"},
          {"choices", nlohmann::json::array()},
          {"usage",
           {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}}}};
}

nlohmann::json ToolCallJSON(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

nlohmann::json WholeReply(const std::string& content, const std::string& finish_reason,
                          const std::vector<nlohmann::json>& tool_calls) {
  nlohmann::json message = {{"role", "assistant"}};
  // content is null only when it is empty and tool calls are present; an empty reply without tool
  // calls keeps "".
  message["content"] = content.empty() && !tool_calls.empty() ? nlohmann::json() : nlohmann::json(content);
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}}},
          {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
}

FakeModel::FakeModel() : server_(std::make_unique<httplib::Server>()) {
  // Matches every POST path. The request is stored and cv_ notified before the reply is chosen, so
  // even a reply that hangs counts for WaitForRequests; a body that is not JSON is recorded as
  // null.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [name, value] : req.headers) rec.headers[name] = value;
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    rec.json = nlohmann::json::parse(req.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }
    cv_.notify_all();

    // The reply is shared with the content provider, which httplib calls after this handler
    // returns; index is mutable state carried inside that provider.
    auto reply = std::make_shared<ModelReply>(next(rec));
    res.status = reply->status;
    res.set_chunked_content_provider(
        reply->content_type, [this, reply, index = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          // All steps play in one provider call: a failed write or a Cut returns false, which ends
          // the response without the final chunk.
          while (index < reply->steps.size()) {
            const ModelReply::Step& step = reply->steps[index++];
            switch (step.kind) {
              case ModelReply::Step::kWrite:
                if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) return false;
                break;
              case ModelReply::Step::kStall: {
                std::unique_lock lock(mu_);
                // Waits the full pause unless Release comes first, and not at all once it has been
                // called.
                cv_.wait_for(lock, step.pause, [this] { return released_; });
                break;
              }
              case ModelReply::Step::kHang: {
                std::unique_lock lock(mu_);
                // Waits with no timeout for Release; released_ is never reset, so every Hang after
                // Release passes straight through.
                cv_.wait(lock, [this] { return released_; });
                break;
              }
              case ModelReply::Step::kCut:
                return false;  // the connection closes without the final chunk
            }
          }
          sink.done();
          return true;
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model: cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls up to 500 times at 2 ms, about one second, and carries on even if the server has not
  // reported running.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeModel::~FakeModel() {
  // Release comes first so provider callbacks waiting in Stall or Hang return before the server is
  // stopped and its thread joined.
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeModel::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

// Queued replies are used first in, first out, one per matching request, and ahead of any
// responder.
void FakeModel::Push(ModelReply reply) {
  std::lock_guard lock(mu_);
  chat_.push_back(std::move(reply));
}

void FakeModel::PushEmbeddings(ModelReply reply) {
  std::lock_guard lock(mu_);
  embeddings_.push_back(std::move(reply));
}

void FakeModel::OnChat(Responder responder) {
  std::lock_guard lock(mu_);
  on_chat_ = std::move(responder);
}

void FakeModel::OnEmbeddings(Responder responder) {
  std::lock_guard lock(mu_);
  on_embeddings_ = std::move(responder);
}

void FakeModel::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

ModelReply FakeModel::next(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    // Paths ending in /embeddings use the embeddings queue and responder; every other POST uses
    // the chat ones.
    const bool embeddings = request.path.ends_with("/embeddings");
    std::deque<ModelReply>& queue = embeddings ? embeddings_ : chat_;
    if (!queue.empty()) {
      ModelReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    // The responder is copied under the lock and called after release, so a slow responder does
    // not block other requests from being recorded.
    responder = embeddings ? on_embeddings_ : on_chat_;
  }
  if (responder) return responder(request);
  // With nothing queued and no responder, the request gets a 500 naming its path.
  return ModelReply::Status(500, "fake model: no scripted reply for " + request.path);
}

std::vector<RecordedRequest> FakeModel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeModel::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeModel::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Woken by the notify after each recorded request; false if fewer than n have arrived by the
  // timeout.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace fakes
