/*
 * Runs the agent's hub connection and answers chat messages, one queue per session. Run builds the
 * client manager and starts the metrics and sweep threads. It then calls connectAndRun repeatedly,
 * with a growing delay, until shutdown. connectAndRun reads the connected event, joins the channel
 * and passes each message to handleMessage on the loop thread. handleMessage handles stop_stream
 * at once and appends chat to the session's SessionQueue in sessions_, starting a session thread
 * when it creates that queue. sessionWorker drains the queue through answer and runReply, and
 * publishes each exchange's stop source in running so handleStopStream can cancel it; mu_ guards
 * sessions_, stopFlags_ and participantID_.
 */
#include "hub/agent_service.h"

#include <atomic>

#include "act/assert.h"
#include "act/gofmt.h"
#include "act/log.h"
#include "act/sync.h"
#include "metrics/metrics.h"

namespace hub {
namespace {

// Longest wait for the closing handshake before the socket is shut anyway.
constexpr std::chrono::seconds kCloseWait{5};

// BoundedMap does no locking of its own, so every call on g_session_users goes through this mutex.
std::mutex g_session_users_mu;
BoundedMap<std::string> g_session_users(kMaxSessionUsers);  // guarded by g_session_users_mu

// Builds the data object of every reply. For example, StatusData("reply", "Hi") gives
// {"role":"assistant","content":"Hi","status":"reply"}.
nlohmann::json StatusData(std::string_view status, std::string_view content) {
  return {{"role", "assistant"}, {"content", content}, {"status", status}};
}

}  // namespace

// A function-local static is built once, even with concurrent first callers. Run stops retrying
// only on an error whose kind is kShutdown.
const act::Error& ShutdownError() {
  static const act::Error error = act::Error("shutdown requested", std::string(kShutdown));
  return error;
}

// Set marks the entry as just used, so a session that keeps chatting is not expired. A new session
// at capacity evicts the least recently set entry.
void SetSessionUserID(const std::string& sessionID, const std::string& userID) {
  std::lock_guard lock(g_session_users_mu);
  g_session_users.Set(sessionID, userID);
}

// Returns an empty string when the session has no entry, including after expiry or eviction. Find
// does not refresh the entry.
std::string GetSessionUserID(const std::string& sessionID) {
  std::lock_guard lock(g_session_users_mu);
  const std::string* user = g_session_users.Find(sessionID);
  return user ? *user : std::string();
}

// Adds the entries expired now to those evicted for room. TakeEvicted resets its counter, so each
// eviction is reported only once.
std::size_t ExpireSessionUsers(std::chrono::steady_clock::time_point cutoff) {
  std::lock_guard lock(g_session_users_mu);
  return g_session_users.Expire(cutoff) + g_session_users.TakeEvicted();
}

// done is the last thing the thread's lambda sets, so reapTasks can pick out finished threads
// without blocking. Destroying the jthread joins it.
struct AgentService::SessionTask {
  std::atomic<bool> done{false};
  std::jthread thread;
};

// stopFlags_ must read options_, not the moved-from parameter. options_ is declared before
// stopFlags_, so it is already initialized at that point.
AgentService::AgentService(const config::Config& config, Toolbox toolbox, AgentOptions options)
    : config_(config),
      toolbox_(std::move(toolbox)),
      options_(std::move(options)),
      stopFlags_(options_.max_stop_flags) {}

// Requests stop on every session thread and joins it before any member is destroyed.
AgentService::~AgentService() { reapTasks(true); }

// Only requests stop. Run notices it at its next wait on the token, in Read or SleepFor.
void AgentService::Shutdown() { shutdown_.request_stop(); }

std::string AgentService::participantID() const {
  std::lock_guard lock(mu_);
  return participantID_;
}

// The retry delay starts at first_retry_delay and doubles after each failed attempt, capped at
// max_retry_delay. With the defaults the waits are 5 s, 10 s, 20 s, 40 s, 60 s, then 60 s again.
act::Status AgentService::Run() {
  return act::CatchResult([&]() -> act::Status {
    act::Log("  Wiki Root: {}", config_.WikiRoot);
    // The knowledge tools come first and the file tools are appended after them.
    std::vector<openai::tool::Tool> tools = toolbox_.knowledge;
    tools.insert(tools.end(), toolbox_.files.begin(), toolbox_.files.end());
    act::Log("Knowledge tools registered (search, save)");

    // Created before the two helper threads start, because both dereference clientManager_.
    clientManager_ = std::make_unique<ClientManager>(config_, std::move(tools), options_.clients);
    act::Log("Client Manager initialized for session-level client isolation");

    // These jthreads are stopped and joined when the lambda's scope ends, which is after
    // ClearAllClients has run.
    std::jthread metrics([this](std::stop_token stop) { monitorClientMetrics(stop); });
    std::jthread sweeper([this](std::stop_token stop) { sweepIdle(stop); });

    // If the signal token is already stopped, the callback runs during construction, so a signal
    // that came before Run still ends it.
    std::stop_callback on_signal(options_.signal, [this] { shutdown_.request_stop(); });
    act::Log("Signal handler registered");

    std::stop_token shutdown = shutdown_.get_token();
    auto delay = options_.first_retry_delay;
    for (;;) {
      // connected stays empty when the dial fails, so a failed dial never resets the delay.
      std::optional<std::chrono::steady_clock::time_point> connected;
      act::Error err = connectAndRun(shutdown, connected);
      // Cleared after every return, because connectAndRun sets it true once the channel is joined.
      metrics::SetHubConnected(false);
      // Only the shutdown error ends the loop. Any other error, including a normal close by the
      // hub, leads to a reconnect.
      if (err.Is(kShutdown)) break;
      metrics::CountHubReconnect();
      // With retry_reset_after at 1 min, a connection that stayed up for 90 s resets the delay to
      // 5 s. One that lasted 20 s keeps the doubled delay.
      if (connected && std::chrono::steady_clock::now() - *connected >= options_.retry_reset_after) {
        delay = options_.first_retry_delay;
      }
      act::Log("Connection failed: {}", err);
      act::Log("Retrying in {}...", act::FormatDuration(delay));
      // A false result from SleepFor ends the loop the same way a shutdown does.
      if (!act::SleepFor(shutdown, delay)) break;
      delay = std::min(delay * 2, options_.max_retry_delay);
    }
    act::Log("Shutting down Agent...");
    // Runs however the loop ended. Session threads keep running until the destructor reaps them.
    clientManager_->ClearAllClients();
    return {};
  });
}

// Returns ShutdownError when shutdown interrupts a read, and otherwise the dial, handshake or read
// error. connected is set only after a successful dial.
act::Error AgentService::connectAndRun(std::stop_token shutdown,
                                       std::optional<std::chrono::steady_clock::time_point>& connected) {
  // The connection's context: cancelled, and the connection closed with
  // 1000, on every way out of this function.
  std::stop_source connCtx;
  auto conn = connectWebSocket(shutdown);
  if (!conn) return act::Errorf("failed to connect: {}", conn.error());
  // Runs on every return after a successful dial. It cancels connCtx and closes with 1000, unless
  // the shutdown path has already closed the connection.
  struct Closer {
    std::stop_source& ctx;
    HubConnection& conn;
    bool closed = false;
    ~Closer() {
      ctx.request_stop();
      if (!closed) conn.Close(1000, "", kCloseWait);
    }
  } closer{connCtx, **conn};
  connected = std::chrono::steady_clock::now();
  act::Log("Connected to Tidewell");

  // The result has two layers: an empty outer value means shutdown interrupted the read, and a
  // failed inner value is a read error.
  auto first = (*conn)->Read(shutdown);
  if (!first) {
    act::Log("Shutdown signal received during connection handshake");
    return ShutdownError();
  }
  if (!*first) return act::Errorf("failed to read connected event: {}", first->error());
  auto pid = ParseConnectedEvent(**first);
  if (!pid) return act::Errorf("failed to parse connected event: {}", pid.error());
  // An empty ID keeps the previous participantID_. handleMessage compares senders with this value
  // to skip the agent's own messages.
  if (!pid->empty()) {
    {
      std::lock_guard lock(mu_);
      participantID_ = *pid;
    }
    act::Log("Agent participant ID: {}", *pid);
  }

  if (auto sent = (*conn)->Send(JoinMessage(config_.Tidewell.Channel)); !sent) {
    return act::Errorf("failed to join channel: {}", sent.error());
  }
  act::Log("Joined channel: {}", config_.Tidewell.Channel);
  // Set only after the join was sent, so a true gauge means the channel was joined.
  metrics::SetHubConnected(true);

  for (;;) {
    auto message = (*conn)->Read(shutdown);
    if (!message) {
      act::Log("Shutdown signal received, closing connection...");
      (*conn)->Close(1000, ShutdownError().text(), kCloseWait);
      closer.closed = true;
      return ShutdownError();
    }
    if (!*message) {
      // A normal close is also returned as an error, so Run reconnects.
      if (message->error().Is(kClosedNormally)) {
        act::Log("Connection closed normally");
      } else {
        act::Log("Read error: {}", message->error());
      }
      return message->error();
    }
    // Handled on this thread. The connection token lets queued work learn when this connection
    // ends.
    handleMessage(connCtx.get_token(), *conn, **message);
  }
}

act::Result<std::shared_ptr<HubConnection>> AgentService::connectWebSocket(std::stop_token stop) {
  DialOptions dial;
  dial.url = config_.Tidewell.WsURL;
  dial.bearer_token = config_.Tidewell.APIKey;
  dial.ca_file = options_.ca_file;
  dial.send_timeout = options_.send_timeout;
  dial.ping_interval = options_.ping_interval;
  // Dial is given the shutdown token, so a stop request can interrupt the connection attempt.
  auto conn = HubConnection::Dial(dial, stop);
  if (!conn) return act::Fail(act::Errorf("failed to connect to Tidewell: {}", conn.error()));
  return conn;
}

act::Status AgentService::sendMessage(HubConnection& conn, const EnvelopeMessage& envelope) {
  // A synchronous send, used from session threads. The loop thread uses SendAsync so that it never
  // waits.
  return conn.Send(EncodeEnvelope(envelope));
}

// Every idle_check_period, closes idle clients, refreshes the session gauge and forgets stop flags
// and session users not set within session_idle. For example, with 24 h, a flag set 25 h ago goes.
void AgentService::sweepIdle(std::stop_token stop) {
  act::Ticker ticker(options_.idle_check_period);
  while (ticker.Wait(stop)) {
    clientManager_->CloseIdle(options_.session_idle);
    metrics::SetActiveSessions(clientManager_->GetManagerMetrics().current);
    const auto cutoff = std::chrono::steady_clock::now() - options_.session_idle;
    std::size_t flags = 0;
    {
      std::lock_guard lock(mu_);
      // Taken under mu_ because handleStopStream and runReply touch stopFlags_ too.
      flags = stopFlags_.Expire(cutoff) + stopFlags_.TakeEvicted();
    }
    // Called outside mu_; it takes its own lock.
    std::size_t users = ExpireSessionUsers(cutoff);
    if (flags > 0 || users > 0) {
      act::Log("Forgot {} stop flags and {} session users (unused for {} or over the limit)", flags, users,
               act::FormatDuration(options_.session_idle));
    }
  }
}

void AgentService::monitorClientMetrics(std::stop_token stop) {
  act::Ticker ticker(options_.metrics_period);
  while (ticker.Wait(stop)) {
    auto m = clientManager_->GetManagerMetrics();
    act::Log("[ClientManager] Metrics - Created: {}, Closed: {}, Current: {}, Max Concurrent: {}", m.created,
             m.closed, m.current, m.max);
  }
}

// The reply goes to the sender only (To holds incoming.From and has_to is set), in the same
// channel and session. From is read under mu_.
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

void AgentService::handleMessage(std::stop_token connCtx, const std::shared_ptr<HubConnection>& conn,
                                 const std::string& bytes) {
  auto decoded = DecodeEnvelope(bytes);
  if (!decoded) {
    act::Log("Failed to parse message: {}", decoded.error());
    return;
  }
  const EnvelopeMessage& msg = *decoded;
  // Any other payload type is dropped without a log entry.
  if (msg.Payload.type != "chat" && msg.Payload.type != "stop_stream") return;
  // Skips messages from the agent's own participant ID, so its replies are not answered.
  if (msg.From == participantID()) return;
  // Returns true for every stop_stream, even a malformed one, so such messages never reach the
  // chat path.
  if (handleSpecialMessage(msg)) return;

  const nlohmann::json& data = msg.Payload.data;
  // A payload without a non-empty string content is dropped without a reply.
  if (!data.is_object()) return;
  auto content_it = data.find("content");
  if (content_it == data.end() || !content_it->is_string()) return;
  std::string content = content_it->get<std::string>();
  if (content.empty()) return;

  // Nothing on this thread waits for a session: sends are queued, and the
  // answer is left to the session's thread.
  auto log_failure = [](std::string_view what) {
    return [what](act::Status sent) {
      if (!sent) act::Log("{}: {}", what, sent.error());
    };
  };
  // Measures the whole encoded envelope, not the content. A 30000-byte content plus the envelope's
  // other fields can still exceed 32768.
  if (bytes.size() > kMaxChatEnvelope) {
    act::Log("Message from {} in session {} too long: {} bytes (limit {})", msg.FromUsername, msg.SessionID,
             bytes.size(), kMaxChatEnvelope);
    conn->SendAsync(EncodeEnvelope(replyEnvelope(msg, StatusData("error", kTooLongText))),
                    log_failure("Failed to send error message"));
    return;
  }

  act::Log("Received message from {}: {}", msg.FromUsername, content);
  metrics::CountChatMessage();
  SetSessionUserID(msg.SessionID, msg.From);

  // A null client marks that "thinking" has not been sent yet. received defaults to now.
  Pending item{msg, std::move(content), conn, connCtx, nullptr};
  // A session whose client exists gets "thinking" at once, even while an
  // earlier answer of the session still runs.
  if (auto client = clientManager_->Reuse(msg.From, msg.SessionID, msg.FromUsername)) {
    act::Log("[ClientManager] Using session client for {} (session: {})", msg.FromUsername, msg.SessionID);
    conn->SendAsync(EncodeEnvelope(replyEnvelope(msg, StatusData("thinking", kThinkingText))),
                    log_failure("Failed to send thinking status"));
    item.client = std::move(client);
  }

  bool start = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace inserts only when the session has no queue, which means no session thread is
    // running. Exactly one thread is started per queue.
    auto [it, inserted] = sessions_.try_emplace(msg.SessionID);
    it->second.pending.push_back(std::move(item));
    start = inserted;
  }
  if (!start) return;
  // Removes finished threads before adding one, so tasks_ does not grow with past sessions.
  reapTasks(false);
  auto task = std::make_unique<SessionTask>();
  // A raw pointer is captured because the unique_ptr moves into tasks_. reapTasks joins the thread
  // before it frees the task.
  SessionTask* raw = task.get();
  // The thread starts while tasks_mu_ is held, so reapTasks never sees a task before its thread
  // member is set.
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(std::move(task));
  raw->thread = std::jthread([this, raw, sessionID = msg.SessionID](std::stop_token stop) {
    sessionWorker(stop, sessionID);
    raw->done = true;
  });
}

void AgentService::sessionWorker(std::stop_token stop, const std::string& sessionID) {
  for (;;) {
    std::optional<Pending> item;
    // A fresh stop source per exchange, so stopping one answer leaves the messages queued after it
    // untouched.
    auto ctx = std::make_shared<std::stop_source>();
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(sessionID);
      // The check and the erase happen under the same lock as handleMessage's try_emplace. A new
      // message is therefore either taken by this loop or starts a new thread. On stop, the rest
      // of the queue is dropped.
      if (stop.stop_requested() || it->second.pending.empty()) {
        sessions_.erase(it);
        return;
      }
      item = std::move(it->second.pending.front());
      it->second.pending.pop_front();
      // Published before answer runs, so handleStopStream can cancel it.
      it->second.running = ctx;
    }
    answer(stop, std::move(*item), ctx);
    std::lock_guard lock(mu_);
    // Clears running only if it is still this exchange's ctx; handleStopStream may already have
    // moved it out.
    if (auto it = sessions_.find(sessionID); it->second.running == ctx) it->second.running.reset();
  }
}

void AgentService::sendThinking(const Pending& item) {
  act::Log("[ClientManager] Using session client for {} (session: {})", item.msg.FromUsername, item.msg.SessionID);
  if (auto sent = sendMessage(*item.conn, replyEnvelope(item.msg, StatusData("thinking", kThinkingText))); !sent) {
    act::Log("Failed to send thinking status: {}", sent.error());
  }
}

void AgentService::answer(std::stop_token stop, Pending item, const std::shared_ptr<std::stop_source>& ctx) {
  // Shutdown cancels the answer like a stop request.
  std::stop_callback cancel(stop, [ctx] { ctx->request_stop(); });
  const EnvelopeMessage& msg = item.msg;
  if (!item.client) {
    // The end of the connection or shutdown abort the creation.
    std::stop_source creation;
    std::stop_callback on_conn(item.connCtx, [&creation] { creation.request_stop(); });
    std::stop_callback on_stop(stop, [&creation] { creation.request_stop(); });
    auto session =
        clientManager_->GetOrCreateClient(creation.get_token(), msg.Channel, msg.From, msg.SessionID, msg.FromUsername);
    if (!session) {
      act::Log("[ERROR] Failed to create session client for session {}: {}", msg.SessionID, session.error());
      // Counted as "unavailable". The loop then goes on to the next queued message.
      metrics::ObserveReply("unavailable", std::chrono::steady_clock::now() - item.received);
      if (auto sent = sendMessage(*item.conn, replyEnvelope(msg, StatusData("error", kClientErrorText))); !sent) {
        act::Log("Failed to send error message: {}", sent.error());
      }
      return;
    }
    item.client = *session;
    metrics::SetActiveSessions(clientManager_->GetManagerMetrics().current);
    sendThinking(item);
    // The session's messages that came while the client was made get their
    // "thinking" now rather than when their turn comes.
    std::vector<Pending*> waiting;
    {
      std::lock_guard lock(mu_);
      // Messages still waiting without a client get this one, so their turns skip creation.
      // std::deque keeps element references valid on push_back, and only this thread pops, so the
      // pointers stay usable outside the lock.
      for (Pending& next : sessions_.find(msg.SessionID)->second.pending) {
        if (!next.client) {
          next.client = item.client;
          waiting.push_back(&next);
        }
      }
    }
    for (const Pending* next : waiting) sendThinking(*next);
  }
  runReply(item, ctx);
}

void AgentService::runReply(const Pending& item, const std::shared_ptr<std::stop_source>& ctx) {
  const EnvelopeMessage& incoming = item.msg;
  const std::string& sessionID = incoming.SessionID;
  std::string replyText;
  int counter = 0;
  // Carries both a user stop and a thread stop, which answer's callback forwards to ctx.
  std::stop_token replyStop = ctx->get_token();
  // This exchange's own callback: a queued message never sees its pieces.
  openai::StreamCallback stream = [&](std::string_view piece, std::string_view reasoning,
                                      std::string_view) -> act::Status {
    // Checked at each piece. The cancelled error makes SendMessage fail, and the failure is then
    // classed below.
    if (replyStop.stop_requested()) {
      act::Log("Stream cancelled for session {}: {}", sessionID, "context canceled");
      return act::Fail(act::Error("stream cancelled by user", std::string(act::kCanceled)));
    }
    if (!piece.empty()) {
      // First-piece latency is measured once, from when the message was received.
      if (counter == 0) metrics::ObserveFirstPiece(std::chrono::steady_clock::now() - item.received);
      replyText.append(piece);
      nlohmann::json data = StatusData("reply", piece);
      // Numbers only the reply pieces, from 0; pieces "He" and "llo" get 0 and 1. Reasoning pieces
      // carry no index.
      data["index"] = counter++;
      if (auto sent = sendMessage(*item.conn, replyEnvelope(incoming, std::move(data))); !sent) {
        act::Log("[WARNING] Failed to send streaming reply: {}", sent.error());
      }
    }
    if (!reasoning.empty()) {
      if (auto sent = sendMessage(*item.conn, replyEnvelope(incoming, StatusData("reasoning", reasoning))); !sent) {
        act::Log("[WARNING] Failed to send reasoning content: {}", sent.error());
      }
    }
    return {};
  };

  auto reply = item.client->SendMessage(replyStop, openai::UserText(item.content),
                                        {openai::WithStreamCallback(std::move(stream))});
  std::string_view outcome = "finished";
  // The session's stop flag tells a user stop from a failure. A stop sends no error text.
  if (!reply) {
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      const bool* flag = stopFlags_.Find(sessionID);
      stopped = flag && *flag;
    }
    if (stopped) {
      act::Log("Emit cancelled by user for session {}: {}", sessionID, reply.error());
      outcome = "stopped";
    } else {
      outcome = "error";
      act::Log("Failed to get AI response for session {}: {}", sessionID, reply.error());
      if (auto sent = sendMessage(*item.conn, replyEnvelope(incoming, StatusData("error", kReplyErrorText))); !sent) {
        act::Log("Failed to send error message: {}", sent.error());
      }
    }
  }
  // "finished" goes out for every outcome, including error and stop.
  if (auto sent = sendMessage(*item.conn, replyEnvelope(incoming, StatusData("finished", ""))); !sent) {
    act::Log("[WARNING] Failed to send finished status: {}", sent.error());
  } else {
    act::Log("Sent finished status for session {}. Reply length: {}", sessionID, replyText.size());
  }
  metrics::ObserveReply(outcome, std::chrono::steady_clock::now() - item.received);
  ctx->request_stop();
  std::lock_guard lock(mu_);
  // Erased after each answer, so a stop aimed at this answer does not class the next one as
  // stopped.
  stopFlags_.Erase(sessionID);
}

bool AgentService::handleSpecialMessage(const EnvelopeMessage& envelope) {
  // Only stop_stream is special; every other type returns false.
  if (envelope.Payload.type == "stop_stream") return handleStopStream(envelope);
  return false;
}

bool AgentService::handleStopStream(const EnvelopeMessage& envelope) {
  // Consumed without any effect.
  if (envelope.SessionID.empty()) {
    act::Log("stop_stream: missing session_id");
    return true;
  }
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    // Set even when nothing is running. runReply reads it to tell a stop from a failure.
    stopFlags_.Set(envelope.SessionID, true);
    // The answer in progress, not a message still waiting behind it.
    if (auto it = sessions_.find(envelope.SessionID); it != sessions_.end()) cancel = std::move(it->second.running);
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

// Moves the finished tasks out under tasks_mu_. With all set, every task is taken and its thread
// asked to stop.
void AgentService::reapTasks(bool all) {
  std::list<std::unique_ptr<SessionTask>> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || (*it)->done) {
        // Stops the session's thread: its answer is cancelled, its queue dropped.
        if (all) (*it)->thread.request_stop();
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining outside tasks_mu_ keeps handleMessage from waiting on a slow thread.
  finished.clear();  // joins, outside the lock
}

}  // namespace hub
