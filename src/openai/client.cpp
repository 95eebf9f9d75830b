/*
 * Runs conversations with a chat-completions service. New builds a Client by running option
 * closures over it, and the setters change its state under mu_. Emit holds that lock for a whole
 * exchange and loops over rounds. Each round (emit) loads the history, builds the request list and
 * calls send, which posts through the HTTP client. send's body sink either feeds stream events to
 * a StreamReader or collects the whole body. What each round produced is appended to the history
 * store. A failure is recorded as a meta message, and after each Emit a background thread may
 * rewrite the history with the history processor.
 */
#include "openai/client.h"

#include <ctime>
#include <utility>

#include "act/assert.h"
#include "act/log.h"
#include "act/strings.h"
#include "openai/request.h"
#include "openai/sse.h"

namespace openai {
namespace {

// Bodies (a reply read whole or streamed, an error text) are capped: a service that
// sends without end must not exhaust memory.
constexpr std::size_t kMaxReplyBody = 32u << 20;
// 32 MiB for a reply and 1 MiB for an error text. Error bytes past the cap are dropped without
// failing the transfer.
constexpr std::size_t kMaxErrorBody = 1u << 20;

// Sent as the next user message when a reply had no content and no tool calls.
constexpr std::string_view kEmptyReminder = "[System reminder] Your response was empty. Please try again.";
// Used only when a truncated reply carried no tool calls.
constexpr std::string_view kLengthReminder =
    "[System reminder] Your previous response was truncated due to the output length limit. Please provide a "
    "shorter response.";
// One such result per tool call of a truncated reply, keyed by the call's ID.
constexpr std::string_view kLengthToolResult =
    "ERROR: output truncated due to length limit. Your tool call was NOT executed. Please retry with shorter "
    "arguments or break the work into smaller pieces.";
constexpr std::string_view kProfileDescription = "根据标签切换对话配置（模型/推理/工具/提示词）";

// Seconds since the epoch; every message made here is stamped with it.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

Message TextMessage(std::string_view role, std::string text) {
  Message m;
  m.Role = role;
  m.Content.push_back(ContentPart::TextPart(std::move(text)));
  m.UnixSecs = Now();
  return m;
}

Message ToolResult(const std::string& call_id, std::string text) {
  Message m = TextMessage(kRoleTool, std::move(text));
  m.ToolCallID = call_id;
  return m;
}

// The list sent to the model: no "meta" messages, the last system message
// first, verbatim copies.
std::vector<Message> RequestList(const std::vector<Message>& history) {
  std::vector<Message> list;
  list.reserve(history.size() + 1);
  // Only the last system message survives, moved to the front. For example, [system A, user,
  // system B, assistant] becomes [B, user, assistant].
  const Message* system = nullptr;
  for (const Message& m : history) {
    if (m.Role == kRoleMeta) continue;
    if (m.Role == kRoleSystem) {
      system = &m;
      continue;
    }
    list.push_back(m.Verbatim());
  }
  if (system != nullptr) list.insert(list.begin(), system->Verbatim());
  return list;
}

// A truncated reply with tool calls gets an error result for each call and no reminder; without
// calls it gets one user reminder.
std::vector<Message> BuildLengthFeedback(const Message& reply) {
  std::vector<Message> out;
  for (const ToolCall& call : reply.ToolCalls) out.push_back(ToolResult(call.ID, std::string(kLengthToolResult)));
  if (out.empty()) out.push_back(TextMessage(kRoleUser, std::string(kLengthReminder)));
  return out;
}

bool IsEmptyReply(const Message& reply) {
  return reply.Role == kRoleAssistant && reply.Content.empty() && reply.ToolCalls.empty();
}

// The error's first line becomes FinishReason and the trimmed rest becomes the content. For
// example, "401 Unauthorized\n\n{...}" gives FinishReason "401 Unauthorized" and content "{...}".
// Without a line feed, substr(0, npos) takes the whole text and no content is added.
Message MetaMessage(const act::Error& error) {
  const std::string& text = error.text();
  std::size_t nl = text.find('\n');
  Message m;
  m.Role = kRoleMeta;
  m.FinishReason = std::string(act::TrimASCIISpace(std::string_view(text).substr(0, nl)));
  if (nl != std::string::npos) m.Content.push_back(ContentPart::TextPart(std::string(act::TrimASCIISpace(std::string_view(text).substr(nl + 1)))));
  m.UnixSecs = Now();
  return m;
}

std::string Endpoint(const std::string& base) {
  constexpr std::string_view kPath = "chat/completions";
  if (base.ends_with("/chat/completions")) return base;
  return base.ends_with('/') ? base + std::string(kPath) : base + "/" + std::string(kPath);
}

}  // namespace

// Builds the ordered form and converts it, so both overloads carry the same fields.
void to_json(nlohmann::json& out, const ToolCallEvent& e) {
  nlohmann::ordered_json o;
  to_json(o, e);
  out = nlohmann::json(o);
}

void to_json(nlohmann::ordered_json& o, const ToolCallEvent& e) {
  o = nlohmann::ordered_json::object();
  o["stage"] = e.Stage;
  o["name"] = e.Name;
  o["arguments"] = e.Arguments;
  if (!e.Result.empty()) o["result"] = e.Result;
  if (!e.Error.empty()) o["error"] = e.Error;
}

EmitOption WithStreamCallback(StreamCallback callback) {
  return [callback = std::move(callback)](RequestParam& p) { p.stream = callback; };
}

// The Box is built once, when the option is made. useTools keeps Emit from replacing this set with
// roundTools, both at the start and after profile switches.
EmitOption WithTools(std::vector<tool::Tool> tools) {
  return [box = tool::Box(std::move(tools))](RequestParam& p) {
    p.tools = box;
    p.useTools = true;
  };
}

// A null store fails here, and New returns that failure.
Option WithHistoryManager(std::shared_ptr<history::Manager> manager) {
  return [manager = std::move(manager)](Client& c) -> act::Status {
    if (!manager) return act::Fail(act::Error("history manager cannot be nil"));
    c.histMgr_ = manager;
    return {};
  };
}

Option WithHTTPClient(std::shared_ptr<HTTPClient> http) {
  return [http = std::move(http)](Client& c) -> act::Status {
    if (!http) return act::Fail(act::Error("http client cannot be nil"));
    c.httpCli_ = http;
    return {};
  };
}

Option WithIdleTime(std::chrono::nanoseconds idle) {
  return [idle](Client& c) -> act::Status {
    c.idleTime_ = idle;
    return {};
  };
}

Option WithVendor(std::string vendor) {
  return [vendor = std::move(vendor)](Client& c) -> act::Status {
    c.vendor_ = vendor;
    return {};
  };
}

Option WithCallObserver(CallObserver observer) {
  return [observer = std::move(observer)](Client& c) -> act::Status {
    c.observer_ = observer;
    return {};
  };
}

// The in-memory store is installed before the options run, so WithHistoryManager replaces it. Null
// options are skipped. The HTTP client is made after all options, so WithIdleTime applies whatever
// its position, and WithHTTPClient takes precedence over it.
act::Result<std::unique_ptr<Client>> New(std::string apiKey, std::string baseURL, std::vector<Option> options) {
  if (apiKey.empty()) return act::Fail(act::Error("api key cannot be empty"));
  if (baseURL.empty()) return act::Fail(act::Error("base url cannot be empty"));
  std::unique_ptr<Client> c(new Client());
  c->apiKey_ = std::move(apiKey);
  c->baseUrl_ = Endpoint(baseURL);
  c->histMgr_ = history::Memory();
  for (const Option& option : options) {
    if (!option) continue;
    act::Status ok = option(*c);
    if (!ok) return act::Fail(ok.error());
  }
  if (!c->httpCli_) c->httpCli_ = NewHTTPClientWithIdleTimeout(c->idleTime_);
  return c;
}

Client::~Client() = default;

act::Status Client::Bind(const std::vector<std::string>& path) {
  std::lock_guard lock(mu_);
  return histMgr_->Bind(path);
}

// Not under the lock: histMgr_ is set by New's options and never changes, and
// the callbacks and tool executors that run inside an exchange (with the lock
// held) may look at the history.
std::shared_ptr<history::Manager> Client::HistoryManager() { return histMgr_; }

void Client::SetTools(std::vector<tool::Tool> tools) {
  std::lock_guard lock(mu_);
  tools_ = tool::Box(std::move(tools));
}

void Client::SetModel(std::string model) {
  std::lock_guard lock(mu_);
  model_ = std::move(model);
}

void Client::SetModel(std::string model, std::string reasoning) {
  std::lock_guard lock(mu_);
  model_ = std::move(model);
  reasoning_ = std::move(reasoning);
}

void Client::SetSystemPrompt(std::string text) {
  std::lock_guard lock(mu_);
  sysPrompt_ = std::move(text);
}

void Client::SetMaxToken(std::int64_t n) {
  std::lock_guard lock(mu_);
  maxToken_ = n;
}

void Client::SetMaxToolCalls(int n) {
  std::lock_guard lock(mu_);
  maxCalls_ = n;
}

void Client::SetStreamCallback(StreamCallback callback) {
  std::lock_guard lock(mu_);
  streamer_ = std::move(callback);
}

void Client::SetToolCallCallback(ToolCallCallback callback) {
  std::lock_guard lock(mu_);
  toolCallCb_ = std::move(callback);
}

void Client::SetHistoryProcessor(HistoryProcessor processor) {
  std::lock_guard lock(mu_);
  histProc_ = std::move(processor);
}

// The tool is built before the lock is taken. Its function captures this and calls switchProfile,
// which then runs inside execTool while Emit holds mu_.
void Client::SetProfileSwitcher(std::string name, ProfileSelector selector) {
  tool::Tool t = tool::New(std::move(name), std::string(kProfileDescription))
                     .Params(tool::String("tag").Desc("标签").Required())
                     .Func([this](const nlohmann::json& args) { return switchProfile(tool::arg::String(args, "tag")); });
  std::lock_guard lock(mu_);
  selector_ = std::move(selector);
  profileTool_ = std::move(t);
}

// Runs inside an exchange, which holds the lock.
act::Result<std::string> Client::switchProfile(const std::string& tag) {
  // Changes to model_, reasoning_ and activeTools_ persist past this exchange. Emit reloads model
  // and reasoning after each tool round.
  if (!selector_) return act::Fail(act::Error("no profile selector"));
  act::Result<Profile> profile = selector_(tag);
  if (!profile) return act::Fail(profile.error());
  if (!profile->Prompt.empty()) {
    // Appended as a system message, so from the next round RequestList sends it first.
    act::Status ok = histMgr_->Append({TextMessage(kRoleSystem, profile->Prompt)});
    if (!ok) return act::Fail(ok.error());
  }
  if (!profile->Model.empty()) model_ = profile->Model;
  if (!profile->Thinking.empty()) reasoning_ = profile->Thinking;
  tool::Box active;
  // Names missing from tools_ are skipped; an empty list leaves only the profile tool on offer.
  for (const std::string& name : profile->Tools) {
    if (const tool::Tool* t = tools_.Find(name)) active.Add(*t);
  }
  activeTools_ = std::move(active);
  // The empty text is the tool's result shown to the model.
  return std::string();
}

tool::Box Client::roundTools() const {
  // Once a profile has set activeTools_, it replaces tools_. The profile tool is added either way.
  tool::Box box = activeTools_ ? *activeTools_ : tools_;
  if (profileTool_) box.Add(*profileTool_);
  return box;
}

act::Status Client::ProcessHistory(const HistoryProcessor& processor) {
  std::lock_guard lock(mu_);
  return procHistory(processor);
}

// Under the lock.
act::Status Client::procHistory(const HistoryProcessor& processor) {
  // CatchResult turns a thrown exception into the returned error. An empty processor result leaves
  // the history as it was.
  return act::CatchResult([&]() -> act::Status {
    act::Result<std::vector<Message>> history = histMgr_->Load();
    if (!history) return act::Fail(history.error());
    act::Result<std::vector<Message>> processed = processor(RequestList(*history));
    if (!processed) return act::Fail(processed.error());
    if (processed->empty()) return {};
    return histMgr_->Replace(*processed);
  });
}

void Client::scheduleHistoryProcessing() {
  {
    // bg_pending_ is overwritten, so several requests made before the thread wakes collapse into
    // one run with the latest processor.
    std::lock_guard lock(bg_mu_);
    bg_pending_ = histProc_;
    if (!bg_.joinable()) {
      // Started on the first request only. wait returns false once the jthread's stop is
      // requested, which ends the loop.
      bg_ = std::jthread([this](std::stop_token stop) {
        for (;;) {
          HistoryProcessor processor;
          {
            std::unique_lock lock(bg_mu_);
            if (!bg_cv_.wait(lock, stop, [this] { return bg_pending_.has_value(); })) return;
            processor = std::move(*bg_pending_);
            bg_pending_.reset();
          }
          // Taken after bg_mu_ is released. Emit calls this while holding mu_, so the run waits
          // until that Emit returns.
          std::lock_guard client_lock(mu_);
          if (act::Status ok = procHistory(processor); !ok) act::Report(ok.error());
        }
      });
    }
  }
  // Notified outside bg_mu_, so the woken thread need not block on it.
  bg_cv_.notify_all();
}

act::Result<Message> Client::Emit(std::stop_token stop, Message message, std::vector<EmitOption> options) {
  std::lock_guard lock(mu_);
  std::optional<act::Error> failure;
  std::optional<Message> last;
  try {
    RequestParam p;
    // For example, maxCalls_ 0 gives 25 rounds. Every model call counts, including retries after
    // truncated or empty replies.
    p.maxCalls = maxCalls_ < 1 ? kDefaultMaxCalls : maxCalls_;
    p.maxToken = maxToken_;
    p.model = model_;
    p.reasoning = reasoning_;
    p.sysPrompt = sysPrompt_;
    p.temperature = 1.0;
    for (const EmitOption& option : options) {
      if (option) option(p);
    }
    // Returns before anything is recorded or any history processing is scheduled.
    if (p.model.empty()) return act::Fail(act::Error("model cannot be empty"));
    if (!p.useTools) p.tools = roundTools();

    message.UnixSecs = Now();
    std::vector<Message> batch{std::move(message)};
    for (int round = 0;; ++round) {
      if (round >= p.maxCalls) {
        failure = act::Error("max tool call rounds exceeded", std::string(kMaxRounds));
        break;
      }
      act::Result<Message> reply = emit(stop, p, batch);
      if (!reply) {
        failure = reply.error();
        break;
      }
      last = std::move(*reply);
      // A truncated reply is not recorded (see emit); only the feedback goes into the next round.
      if (last->FinishReason == "length") {
        batch = BuildLengthFeedback(*last);
        continue;
      }
      if (IsEmptyReply(*last)) {
        batch = {TextMessage(kRoleUser, std::string(kEmptyReminder))};
        continue;
      }
      // Any other finish reason runs the tool calls. With no calls the batch stays empty, and the
      // next round fails with "no message to send".
      if (last->FinishReason == "stop") break;
      batch.clear();
      for (const ToolCall& call : last->ToolCalls) batch.push_back(execTool(stop, p, call));
      // A profile switch made by a tool may have changed these client fields.
      p.model = model_;
      p.reasoning = reasoning_;
      if (!p.useTools && activeTools_) p.tools = roundTools();
    }
  } catch (...) {
    // Turns the exception in flight into an error, so it is recorded and returned like the others.
    failure = act::CurrentFailure();
  }

  if (failure) {
    // An error from this append is dropped, so the exchange's own failure is what Emit returns.
    try {
      (void)histMgr_->Append({MetaMessage(*failure)});
    } catch (...) {
      (void)act::CurrentFailure();
    }
  }
  // Scheduled after failures too.
  if (histProc_) scheduleHistoryProcessing();
  if (failure) return act::Fail(*failure);
  // last is set here: the loop ends without a failure only at "stop", after a reply was stored.
  return std::move(*last);
}

Message Client::execTool(std::stop_token stop, const RequestParam& p, const ToolCall& call) {
  const std::string& name = call.Function.Name;
  const std::string& arguments = call.Function.Arguments;
  if (toolCallCb_) toolCallCb_(ToolCallEvent{"before", name, arguments, "", ""});
  std::string result;
  // An unknown tool or a failing one becomes an "ERROR: " text for the model, not a failure of the
  // exchange.
  if (const tool::Tool* t = p.tools.Find(name)) {
    act::Result<std::string> out = t->Exec(stop, arguments);
    result = out ? std::move(*out) : "ERROR: " + out.error().text();
  } else {
    result = "ERROR: unknown tool: " + name;
  }
  if (toolCallCb_) {
    ToolCallEvent after{"after", name, arguments, "", ""};
    // Classified by prefix only, so a tool's successful output that begins with "ERROR: " is
    // reported as Error.
    if (result.size() >= 7 && result.starts_with("ERROR: ")) {
      after.Error = result;
    } else {
      after.Result = result;
    }
    toolCallCb_(after);
  }
  return ToolResult(call.ID, std::move(result));
}

// One round: the history and the batch go out, the reply comes back. What
// the round made (new system message, interrupted-call results, the batch and
// the reply) is appended to the history on every exit.
act::Result<Message> Client::emit(std::stop_token stop, const RequestParam& p, const std::vector<Message>& batch) {
  // Loaded afresh each round, so earlier rounds' records and system messages from profile switches
  // are included.
  act::Result<std::vector<Message>> history = histMgr_->Load();
  if (!history) return act::Fail(history.error());
  if (batch.empty()) {
    // A reply that was neither final nor a tool call leaves nothing to send.
    return act::Fail(act::Error("no message to send: the previous reply ended without finish reason \"stop\" "
                                "and without tool calls"));
  }

  std::vector<Message> record;
  // The system prompt is added only to an empty history, and recorded so later rounds keep it.
  if (history->empty() && !p.sysPrompt.empty()) {
    Message system = TextMessage(kRoleSystem, p.sysPrompt);
    history->push_back(system);
    record.push_back(std::move(system));
  }
  std::vector<Message> list = RequestList(*history);
  // A history ending in an assistant message with tool calls that were never answered gets a
  // synthetic result for each call before a new user message. This happens, for example, when the
  // rounds limit stopped an exchange after its tools ran. For FinishReason "tool_calls" the text
  // reads "...interrupted (finish_reason=tool_calls), please retry".
  if (batch.front().Role == kRoleUser && !list.empty() && list.back().Role == kRoleAssistant &&
      !list.back().ToolCalls.empty()) {
    const Message pending = list.back();
    for (const ToolCall& call : pending.ToolCalls) {
      Message interrupted = ToolResult(
          call.ID, "ERROR: tool call was interrupted (finish_reason=" + pending.FinishReason + "), please retry");
      list.push_back(interrupted);
      record.push_back(std::move(interrupted));
    }
  }
  for (const Message& m : batch) {
    list.push_back(m);
    record.push_back(m);
  }

  // Exceptions from send become the error; the observer then gets null.
  act::Result<Message> reply = act::CatchResult([&] { return send(stop, p, std::move(list)); });
  if (observer_) observer_(reply ? &*reply : nullptr);
  // On failure the batch is still recorded, so the user's message persists.
  if (reply && reply->FinishReason != "length") record.push_back(*reply);
  if (!record.empty()) {
    act::Status appended = histMgr_->Append(record);
    // An append error is returned only when the send succeeded; a send error takes precedence.
    if (!appended && reply) return act::Fail(appended.error());
  }
  return reply;
}

// Sends one request and reads the reply, streamed or whole.
act::Result<Message> Client::send(std::stop_token stop, const RequestParam& p, std::vector<Message> list) {
  Request request;
  request.MaxTokens = p.maxToken;
  request.Messages = std::move(list);
  request.Model = p.model;
  request.Reasoning = p.reasoning;
  // A callback given with the exchange wins over the client's own.
  const StreamCallback& streamer = p.stream ? p.stream : streamer_;
  request.Stream = static_cast<bool>(streamer);
  request.Temperature = p.temperature;
  request.Tools = p.tools.Declarations();

  HTTPRequest http;
  http.url = baseUrl_;
  http.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey_}};
  http.body = Marshal(request);
  http.body += '\n';

  std::string whole;
  std::string error_body;
  std::size_t streamed = 0;
  StreamReader stream(streamer);
  // Runs on the calling thread inside Do. A non-200 body is collected up to kMaxErrorBody, and the
  // sink returns success so the transfer reads to the end.
  BodySink sink = [&](const HTTPStatus& status, std::string_view data) -> act::Status {
    if (status.code != 200) {
      error_body.append(data.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return {};
    }
    if (request.Stream) {
      // A stream that never ends must not grow the reply without bound.
      streamed += data.size();
      if (streamed > kMaxReplyBody) {
        return act::Fail(act::Error(fmt::format("reply stream exceeds {} bytes", kMaxReplyBody)));
      }
      act::Status ok = stream.Feed(data);
      // kBodyComplete makes Do close the transfer and succeed once the stream reports it is done.
      if (ok && stream.done()) return act::Fail(act::Error("stream done", std::string(kBodyComplete)));
      return ok;
    }
    if (whole.size() + data.size() > kMaxReplyBody) {
      return act::Fail(act::Error(fmt::format("reply body exceeds {} bytes", kMaxReplyBody)));
    }
    whole.append(data);
    return {};
  };

  HTTPStatus seen;
  act::Result<HTTPStatus> status = httpCli_->Do(stop, http, sink, &seen);
  // The error is the status line, two line feeds and the body, or the read error when the body
  // failed. MetaMessage later makes the status line the finish reason.
  if (seen.code != 0 && seen.code != 200) {
    if (!status) return act::Fail(act::Errorf("{}\n\nERROR reading reply body: {}", seen.status, status.error()));
    return act::Fail(act::Error(fmt::format("{}\n\n{}", seen.status, error_body)));
  }
  if (!status) return act::Fail(status.error());

  Message reply;
  if (request.Stream) {
    reply = stream.Reply();
    reply.UnixSecs = Now();
    reply.Vendor = vendor_;
    return reply;
  }
  // Only the first choice is used.
  act::Result<Response> response = ParseResponse(whole);
  if (!response) return act::Fail(act::Errorf("bad reply: {}", response.error()));
  if (response->Choices.empty()) return act::Fail(act::Error("empty choice"));
  reply = std::move(response->Choices.front().Message);
  reply.ID = response->ID;
  reply.Model = response->Model;
  reply.UnixSecs = Now();
  reply.FinishReason = response->Choices.front().FinishReason;
  reply.Usage = response->Usage;
  if (!vendor_.empty()) reply.Vendor = vendor_;
  return reply;
}

}  // namespace openai
