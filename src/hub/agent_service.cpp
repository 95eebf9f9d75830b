#include "hub/agent_service.h"

#include <atomic>

#include "act/assert.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "act/sync.h"

namespace hub {
namespace {

// Longest wait for the closing handshake before the socket is shut anyway.
constexpr std::chrono::seconds kCloseWait{5};

std::mutex g_session_users_mu;
std::map<std::string, std::string> g_session_users;  // guarded by g_session_users_mu

}  // namespace

const act::Error& ShutdownError() {
  static const act::Error error = act::Error("shutdown requested", std::string(kShutdown));
  return error;
}

void SetSessionUserID(const std::string& sessionID, const std::string& userID) {
  std::lock_guard lock(g_session_users_mu);
  g_session_users[sessionID] = userID;
}

std::string GetSessionUserID(const std::string& sessionID) {
  std::lock_guard lock(g_session_users_mu);
  auto it = g_session_users.find(sessionID);
  return it == g_session_users.end() ? std::string() : it->second;
}

struct AgentService::ReplyTask {
  std::shared_ptr<std::stop_source> ctx;
  std::atomic<bool> done{false};
  std::jthread thread;
};

AgentService::AgentService(const config::Config& config, std::string wsURL, std::string channel,
                           std::string username, Toolbox toolbox, AgentOptions options)
    : config_(config),
      wsURL_(std::move(wsURL)),
      channel_(std::move(channel)),
      username_(std::move(username)),
      toolbox_(std::move(toolbox)),
      options_(std::move(options)) {}

AgentService::~AgentService() { reapReplies(true); }

void AgentService::Shutdown() { shutdown_.request_stop(); }

std::string AgentService::participantID() const {
  std::lock_guard lock(mu_);
  return participantID_;
}

act::Status AgentService::Run() {
  return act::CatchResult([&]() -> act::Status {
    act::Log("  Wiki Root: {}", config_.WikiRoot);
    std::vector<openai::tool::Tool> tools = toolbox_.knowledge;
    tools.insert(tools.end(), toolbox_.files.begin(), toolbox_.files.end());
    act::Log("Knowledge tools registered (search, save)");

    clientManager_ = std::make_unique<ClientManager>(config_, std::move(tools), options_.clients);
    act::Log("Client Manager initialized for session-level client isolation");

    std::jthread metrics([this](std::stop_token stop) { monitorClientMetrics(stop); });

    std::stop_callback on_signal(options_.signal, [this] { shutdown_.request_stop(); });
    act::Log("Signal handler registered");

    std::stop_token shutdown = shutdown_.get_token();
    auto delay = options_.first_retry_delay;
    for (;;) {
      act::Error err = connectAndRun(shutdown);
      if (err.Is(kShutdown)) break;
      act::Log("Connection failed: {}", err);
      act::Log("Retrying in {}...", act::FormatDuration(delay));
      if (!act::SleepFor(shutdown, delay)) break;
      delay = std::min(delay * 2, options_.max_retry_delay);
    }
    act::Log("Shutting down Agent...");
    clientManager_->ClearAllClients();
    return {};
  });
}

act::Error AgentService::connectAndRun(std::stop_token shutdown) {
  // The connection's context: cancelled, and the connection closed with
  // 1000, on every way out of this function.
  std::stop_source connCtx;
  auto conn = connectWebSocket(shutdown);
  if (!conn) return act::Errorf("failed to connect: {}", conn.error());
  struct Closer {
    std::stop_source& ctx;
    HubConnection& conn;
    bool closed = false;
    ~Closer() {
      ctx.request_stop();
      if (!closed) conn.Close(1000, "", kCloseWait);
    }
  } closer{connCtx, **conn};
  act::Log("Connected to Tidewell");

  auto first = (*conn)->Read(shutdown);
  if (!first) {
    act::Log("Shutdown signal received during connection handshake");
    return ShutdownError();
  }
  if (!*first) return act::Errorf("failed to read connected event: {}", first->error());
  auto pid = ParseConnectedEvent(**first);
  if (!pid) return act::Errorf("failed to parse connected event: {}", pid.error());
  if (!pid->empty()) {
    {
      std::lock_guard lock(mu_);
      participantID_ = *pid;
    }
    act::Log("Agent participant ID: {}", *pid);
  }

  if (auto sent = (*conn)->Send(JoinMessage(channel_)); !sent) {
    return act::Errorf("failed to join channel: {}", sent.error());
  }
  act::Log("Joined channel: {}", channel_);

  for (;;) {
    auto message = (*conn)->Read(shutdown);
    if (!message) {
      act::Log("Shutdown signal received, closing connection...");
      (*conn)->Close(1000, ShutdownError().text(), kCloseWait);
      closer.closed = true;
      return ShutdownError();
    }
    if (!*message) {
      if (message->error().Is(kClosedNormally)) {
        act::Log("Connection closed normally");
      } else {
        act::Log("Read error: {}", message->error());
      }
      return message->error();
    }
    handleMessage(connCtx.get_token(), *conn, **message);
  }
}

act::Result<std::shared_ptr<HubConnection>> AgentService::connectWebSocket(std::stop_token stop) {
  DialOptions dial;
  dial.url = wsURL_;
  dial.bearer_token = config_.Tidewell.APIKey;
  dial.ca_file = options_.ca_file;
  auto conn = HubConnection::Dial(dial, stop);
  if (!conn) return act::Fail(act::Errorf("failed to connect to Tidewell: {}", conn.error()));
  return conn;
}

act::Status AgentService::sendMessage(HubConnection& conn, const EnvelopeMessage& envelope) {
  return conn.Send(EncodeEnvelope(envelope));
}

void AgentService::monitorClientMetrics(std::stop_token stop) {
  act::Ticker ticker(options_.metrics_period);
  while (ticker.Wait(stop)) {
    auto m = clientManager_->GetManagerMetrics();
    act::Log("[ClientManager] Metrics - Created: {}, Closed: {}, Current: {}, Max Concurrent: {}", m.created,
             m.closed, m.current, m.max);
  }
}

EnvelopeMessage AgentService::replyEnvelope(const EnvelopeMessage& incoming, nlohmann::json data) const {
  EnvelopeMessage out;
  out.ID = generateUUID();
  out.Channel = incoming.Channel;
  out.SessionID = incoming.SessionID;
  out.From = participantID();
  out.FromUsername = config_.Tidewell.Username;
  out.To = {incoming.From};
  out.has_to = true;
  out.UnixMillis = NowMillis();
  out.Payload.type = "chat";
  out.Payload.data = std::move(data);
  return out;
}

namespace {
nlohmann::json StatusData(std::string_view status, std::string_view content) {
  return {{"role", "assistant"}, {"content", content}, {"status", status}};
}
}  // namespace

void AgentService::handleMessage(std::stop_token connCtx, const std::shared_ptr<HubConnection>& conn,
                                 const std::string& bytes) {
  auto decoded = DecodeEnvelope(bytes);
  if (!decoded) {
    act::Log("Failed to parse message: {}", decoded.error());
    return;
  }
  const EnvelopeMessage& msg = *decoded;
  if (msg.Payload.type != "chat" && msg.Payload.type != "stop_stream") return;
  if (msg.From == participantID()) return;
  if (handleSpecialMessage(msg)) return;

  const nlohmann::json& data = msg.Payload.data;
  if (!data.is_object()) return;
  auto content_it = data.find("content");
  if (content_it == data.end() || !content_it->is_string()) return;
  std::string content = content_it->get<std::string>();
  if (content.empty()) return;

  act::Log("Received message from {}: {}", msg.FromUsername, content);
  SetSessionUserID(msg.SessionID, msg.From);

  auto ctx = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    running_[msg.SessionID] = ctx;
  }

  auto session = clientManager_->GetOrCreateClient(connCtx, msg.Channel, msg.From, msg.SessionID, msg.FromUsername);
  if (!session) {
    act::Log("[ERROR] Failed to create session client for session {}: {}", msg.SessionID, session.error());
    if (auto sent = sendMessage(*conn, replyEnvelope(msg, StatusData("error", kClientErrorText))); !sent) {
      act::Log("Failed to send error message: {}", sent.error());
    }
    return;
  }
  act::Log("[ClientManager] Using session client for {} (session: {})", msg.FromUsername, msg.SessionID);

  if (auto sent = sendMessage(*conn, replyEnvelope(msg, StatusData("thinking", kThinkingText))); !sent) {
    act::Log("Failed to send thinking status: {}", sent.error());
  }

  // Wait for the session's previous reply to end: its stream callback must
  // not be replaced while it runs. The reply task hands the turn back.
  if (!(*session)->AcquireTurn(shutdown_.get_token())) return;

  auto replyText = std::make_shared<std::string>();
  auto counter = std::make_shared<int>(0);
  std::stop_token replyStop = ctx->get_token();
  std::string sessionID = msg.SessionID;
  (*session)->client().SetStreamCallback(
      [this, conn, msg, replyText, counter, replyStop, sessionID](
          std::string_view piece, std::string_view reasoning, std::string_view) -> act::Status {
        if (replyStop.stop_requested()) {
          act::Log("Stream cancelled for session {}: {}", sessionID, "context canceled");
          return act::Fail(act::Error("stream cancelled by user", std::string(act::kCanceled)));
        }
        if (!piece.empty()) {
          replyText->append(piece);
          nlohmann::json data = StatusData("reply", piece);
          data["index"] = (*counter)++;
          if (auto sent = sendMessage(*conn, replyEnvelope(msg, std::move(data))); !sent) {
            act::Log("[WARNING] Failed to send streaming reply: {}", sent.error());
          }
        }
        if (!reasoning.empty()) {
          if (auto sent = sendMessage(*conn, replyEnvelope(msg, StatusData("reasoning", reasoning))); !sent) {
            act::Log("[WARNING] Failed to send reasoning content: {}", sent.error());
          }
        }
        return {};
      });

  auto task = std::make_unique<ReplyTask>();
  ReplyTask* raw = task.get();
  raw->ctx = ctx;
  reapReplies(false);
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  raw->thread = std::jthread([this, raw, conn, session = *session, ctx, msg, content, replyText] {
    runReply(ctx->get_token(), conn, session, ctx, msg, content, replyText);
    raw->done = true;
  });
}

void AgentService::runReply(std::stop_token stop, std::shared_ptr<HubConnection> conn,
                            std::shared_ptr<SessionClient> session, std::shared_ptr<std::stop_source> ctx,
                            EnvelopeMessage incoming, std::string content, std::shared_ptr<std::string> replyText) {
  const std::string& sessionID = incoming.SessionID;
  auto reply = session->SendMessage(stop, openai::UserText(content));
  if (!reply) {
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      auto it = stopFlags_.find(sessionID);
      stopped = it != stopFlags_.end() && it->second;
    }
    if (stopped) {
      act::Log("Emit cancelled by user for session {}: {}", sessionID, reply.error());
    } else {
      act::Log("Failed to get AI response for session {}: {}", sessionID, reply.error());
      if (auto sent = sendMessage(*conn, replyEnvelope(incoming, StatusData("error", kReplyErrorText))); !sent) {
        act::Log("Failed to send error message: {}", sent.error());
      }
    }
  }
  if (auto sent = sendMessage(*conn, replyEnvelope(incoming, StatusData("finished", ""))); !sent) {
    act::Log("[WARNING] Failed to send finished status: {}", sent.error());
  } else {
    act::Log("Sent finished status for session {}. Reply length: {}", sessionID, replyText->size());
  }
  ctx->request_stop();
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(sessionID); it != running_.end() && it->second == ctx) running_.erase(it);
    stopFlags_.erase(sessionID);
  }
  // The callback holds this reply's connection; drop it with the reply.
  session->client().SetStreamCallback(nullptr);
  session->ReleaseTurn();
}

bool AgentService::handleSpecialMessage(const EnvelopeMessage& envelope) {
  if (envelope.Payload.type == "stop_stream") return handleStopStream(envelope);
  return false;
}

bool AgentService::handleStopStream(const EnvelopeMessage& envelope) {
  if (envelope.SessionID.empty()) {
    act::Log("stop_stream: missing session_id");
    return true;
  }
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    stopFlags_[envelope.SessionID] = true;
    if (auto it = running_.find(envelope.SessionID); it != running_.end()) {
      cancel = std::move(it->second);
      running_.erase(it);
    }
  }
  if (cancel) {
    act::Log("Stop stream requested for session: {}", envelope.SessionID);
    cancel->request_stop();
  } else {
    act::Log("Stop stream received for session {}, but session is not currently being processed",
             envelope.SessionID);
  }
  return true;
}

void AgentService::reapReplies(bool all) {
  std::list<std::unique_ptr<ReplyTask>> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || (*it)->done) {
        if (all) (*it)->ctx->request_stop();
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins, outside the lock
}

}  // namespace hub
