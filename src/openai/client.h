// Client: one conversation with an OpenAI-compatible chat-completions
// service, with tool rounds and a history store.
//
// One Emit is one exchange: the new message goes out with the history, the
// tool calls the model asks for are executed and their results sent back,
// until the model finishes ("stop"), a limit is reached or an error occurs.
// Every message of the exchange is recorded in the history store, errors
// included (as a "meta" message whose finish reason is the error's first
// line), so that the next exchange continues where this one stopped.
//
//   auto client = openai::New(key, "https://host/v1", {openai::WithHistoryManager(openai::history::Folder(dir))});
//   (*client)->SetModel("m");
//   (*client)->SetTools({read_tool, write_tool});
//   (*client)->Bind({"user", "session"});
//   act::Result<openai::Message> reply = (*client)->Emit(stop, openai::UserText("hi"));
//
// With a stream callback (the client's, or one given to Emit with
// WithStreamCallback) the reply is streamed (server-sent events) and the
// callback gets every piece as it arrives; without one the reply is read
// whole. Reply bodies have no overall time limit, but fail after the idle
// limit (60 s) of silence; the stop token cancels an exchange promptly.
//
// Thread-safety: one lock per client, held by every setter, Bind,
// ProcessHistory and for the whole of Emit (every HTTP call, tool execution
// and callback). The stream callback, the tool-call callback and the tool
// executors therefore run with the lock held and must not call the client's
// locked operations (HistoryManager takes no lock and may be called).
// Exchanges of one client never overlap; different clients are independent.
// A history processor runs on the client's own background thread after Emit
// returns.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/error.h"
#include "openai/antidle.h"
#include "openai/history/history.h"
#include "openai/message.h"
#include "openai/tool/tool.h"

namespace openai {

// The idle limit of reply bodies of every client.
inline constexpr std::chrono::seconds kIdleTime{60};
// Model calls in one exchange when SetMaxToolCalls is below 1.
inline constexpr int kDefaultMaxCalls = 25;
inline constexpr std::int64_t kDefaultMaxToken = 4096;
// Error code of "max tool call rounds exceeded"; the last reply is in the history.
inline constexpr std::string_view kMaxRounds = "max_rounds";

// Called once per streamed event that carries a choice: its content, its
// reasoning, and the last non-empty finish reason of the reply so far. An
// error stops the exchange with that error.
using StreamCallback =
    std::function<act::Status(std::string_view content, std::string_view reasoning, std::string_view finish_reason)>;

struct ToolCallEvent {
  std::string Stage;      // "before" or "after"
  std::string Name;       // the tool's name
  std::string Arguments;  // the call's arguments text
  std::string Result;     // on "after", the result text when it is not an error
  std::string Error;      // on "after", the result text when it begins with "ERROR: "
};
// {"stage", "name", "arguments", "result" (when not empty), "error" (when not empty)}
// (nlohmann::json sorts the keys; the ordered form keeps this order.)
void to_json(nlohmann::json& out, const ToolCallEvent& event);
void to_json(nlohmann::ordered_json& out, const ToolCallEvent& event);
using ToolCallCallback = std::function<void(const ToolCallEvent&)>;

// Rewrites a history (to shorten it, say); it receives the list that would be
// sent to the model (verbatim copies, no "meta", the last system message first).
using HistoryProcessor = std::function<act::Result<std::vector<Message>>(std::vector<Message>)>;

struct Profile {
  std::string Prompt;              // a new system prompt, when not empty
  std::string Model;               // a new model, when not empty
  std::string Thinking;            // a new reasoning effort, when not empty
  std::vector<std::string> Tools;  // the client's tools offered from now on, by name
};
using ProfileSelector = std::function<act::Result<Profile>(const std::string& tag)>;

// The parameters of one exchange, made afresh by every Emit.
struct RequestParam {
  int maxCalls = kDefaultMaxCalls;
  std::int64_t maxToken = kDefaultMaxToken;
  std::string model;
  std::string reasoning;
  std::string sysPrompt;
  double temperature = 1.0;
  tool::Box tools;
  bool useTools = false;  // the tool set was fixed by an option and is not refreshed
  StreamCallback stream;  // this exchange's stream callback, instead of the client's
};
// Changes the parameters of one exchange.
using EmitOption = std::function<void(RequestParam&)>;
// Streams this exchange to `callback` instead of the client's stream callback,
// so that callers sharing a client each get only their own pieces.
EmitOption WithStreamCallback(StreamCallback callback);
// Offers exactly these tools in this exchange (no profile-switch tool).
EmitOption WithTools(std::vector<tool::Tool> tools);

class Client;
// Configures a new client; an error drops it.
using Option = std::function<act::Status(Client&)>;

// Installs a history store. Fails with the store constructor's error, or with
// "history manager cannot be nil" for a null store.
Option WithHistoryManager(std::shared_ptr<history::Manager> manager);
// The result pair of a store constructor (history::Folder) passed straight in.
template <class R>
  requires std::same_as<std::remove_cvref_t<R>, act::Result<std::shared_ptr<history::Manager>>>
Option WithHistoryManager(R&& manager) {
  if (!manager) {
    return [error = manager.error()](Client&) -> act::Status { return act::Fail(error); };
  }
  return WithHistoryManager(std::shared_ptr<history::Manager>(*std::forward<R>(manager)));
}
// Uses this HTTP client (tests, shared pools) instead of a new idle-timeout one.
Option WithHTTPClient(std::shared_ptr<HTTPClient> http);
// The idle limit of the HTTP client made by New (default kIdleTime).
Option WithIdleTime(std::chrono::nanoseconds idle);
// The provider label copied into every reply.
Option WithVendor(std::string vendor);
// Told of every request the client sends to the model: the reply (with its
// usage, when the service reported one), or null when the request failed.
// Called on the thread of the exchange.
using CallObserver = std::function<void(const Message* reply)>;
Option WithCallObserver(CallObserver observer);

// A client for the endpoint derived from `baseURL`: used as it is when it
// ends in "/chat/completions", else with "chat/completions" appended (after a
// "/" unless it ends in one). Fails with "api key cannot be empty" or
// "base url cannot be empty"; the options run in order and the first error is
// returned. Without WithHTTPClient, an idle-timeout client with the idle
// limit (WithIdleTime, default 60 s) is made.
act::Result<std::unique_ptr<Client>> New(std::string apiKey, std::string baseURL, std::vector<Option> options = {});

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Binds the history store to a session.
  act::Status Bind(const std::vector<std::string>& path);
  // The history store. Takes no lock, so callbacks and tool executors may call
  // it during an exchange; the store itself is not synchronised.
  std::shared_ptr<history::Manager> HistoryManager();

  // Replaces the tools; a later tool of the same name wins.
  void SetTools(std::vector<tool::Tool> tools);
  void SetModel(std::string model);
  void SetModel(std::string model, std::string reasoning);
  void SetSystemPrompt(std::string text);
  void SetMaxToken(std::int64_t n);
  // Most model calls in one exchange; below 1 means 25.
  void SetMaxToolCalls(int n);
  void SetStreamCallback(StreamCallback callback);
  void SetToolCallCallback(ToolCallCallback callback);
  void SetHistoryProcessor(HistoryProcessor processor);
  // Offers, in every exchange from now on, a tool of this name that switches
  // prompt, model, reasoning effort and tools by a tag.
  void SetProfileSwitcher(std::string name, ProfileSelector selector);

  // Runs `processor` over the history now and replaces the history with its
  // result when that is not empty.
  act::Status ProcessHistory(const HistoryProcessor& processor);

  // One exchange; see the top of this file. Errors: "model cannot be empty"
  // (nothing recorded), "max tool call rounds exceeded" (code kMaxRounds), the
  // HTTP status line, two line feeds and the body for a status other than 200,
  // "empty choice", the transport's, the stream's and the callbacks' errors.
  act::Result<Message> Emit(std::stop_token stop, Message message, std::vector<EmitOption> options = {});

  // The client's lock, for callers that need several operations in one go.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  friend act::Result<std::unique_ptr<Client>> New(std::string apiKey, std::string baseURL,
                                                  std::vector<Option> options);
  friend Option WithHistoryManager(std::shared_ptr<history::Manager> manager);
  friend Option WithHTTPClient(std::shared_ptr<HTTPClient> http);
  friend Option WithIdleTime(std::chrono::nanoseconds idle);
  friend Option WithVendor(std::string vendor);
  friend Option WithCallObserver(CallObserver observer);

  Client() = default;

  act::Result<Message> emit(std::stop_token stop, const RequestParam& p, const std::vector<Message>& batch);
  act::Result<Message> send(std::stop_token stop, const RequestParam& p, std::vector<Message> list);
  Message execTool(std::stop_token stop, const RequestParam& p, const ToolCall& call);
  tool::Box roundTools() const;
  act::Status procHistory(const HistoryProcessor& processor);
  void scheduleHistoryProcessing();
  act::Result<std::string> switchProfile(const std::string& tag);

  std::mutex mu_;
  std::string apiKey_;
  std::string baseUrl_;
  std::shared_ptr<history::Manager> histMgr_;  // set by New; the store's use guarded by mu_
  HistoryProcessor histProc_;                  // guarded by mu_
  std::shared_ptr<HTTPClient> httpCli_;
  std::chrono::nanoseconds idleTime_ = kIdleTime;
  int maxCalls_ = 0;                           // guarded by mu_
  std::int64_t maxToken_ = kDefaultMaxToken;   // guarded by mu_
  std::string model_;                          // guarded by mu_
  std::optional<tool::Tool> profileTool_;      // guarded by mu_
  std::optional<tool::Box> activeTools_;       // guarded by mu_
  ProfileSelector selector_;                   // guarded by mu_
  std::string reasoning_;                      // guarded by mu_
  StreamCallback streamer_;                    // guarded by mu_
  ToolCallCallback toolCallCb_;                // guarded by mu_
  std::string sysPrompt_;                      // guarded by mu_
  tool::Box tools_;                            // guarded by mu_
  std::string vendor_;
  CallObserver observer_;

  // The history-processing task: Emit asks for a run, the task waits for the
  // client's lock and runs the processor that was set at the time.
  std::mutex bg_mu_;
  std::condition_variable_any bg_cv_;
  std::optional<HistoryProcessor> bg_pending_;  // guarded by bg_mu_
  std::jthread bg_;                             // last: stopped and joined first
};

}  // namespace openai
