// AgentService — the agent's seat in one hub channel.
//
// Run keeps one WebSocket connection to the hub: it connects, learns its
// participant ID from the connected event, joins the channel and reads
// messages until the connection fails (then it waits 5 s, 10 s, 20 s, 40 s,
// then 60 s for every later attempt, back to 5 s after a connection that
// stayed up for a minute) or the stop signal arrives (SIGINT or SIGTERM; then
// it closes the connection with 1000 and returns). Chat messages are answered
// by the session's own chat client: a "thinking" status, the reply streamed
// piece by piece, a "finished" status; "stop_stream" cancels the answer that
// is running in the session.
//
// Threads: the connection's io thread does all socket work and hands each
// whole message to the loop thread (the one in Run), which never waits for a
// session: it parses, handles stop requests at once, sends "thinking" for a
// session whose client exists, and queues each chat message on its session.
// One session thread per session with queued messages answers them in the
// order they came, one exchange at a time (creating the session's client and
// fetching its history first when needed), and ends when the queue is empty;
// sessions are answered in parallel. Session threads write through the
// connection's single-writer queue. A metrics thread logs the client counters
// every 30 s, and a sweeper thread closes idle session clients and forgets
// old stop flags and session users, while Run runs.
//
// Thread-safety: Run is called once, from one thread. Shutdown may be called
// from any thread. The destructor cancels the answers still running, drops
// queued messages and joins the session threads.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "act/error.h"
#include "config/config.h"
#include "hub/bounded_map.h"
#include "hub/client_manager.h"
#include "hub/connection.h"
#include "hub/envelope.h"
#include "openai/tool/tool.h"

namespace hub {

// The user-visible texts of a reply.
inline constexpr std::string_view kThinkingText = "💭 正在思考...";
inline constexpr std::string_view kClientErrorText = "😅 助手暂时无法响应，请稍后重试";
inline constexpr std::string_view kReplyErrorText = "😅 助手开小差了，请联系系统管理员";
inline constexpr std::string_view kTooLongText = "😅 消息太长，请缩短到 32768 字节以内后重试";

// Largest chat envelope that is answered; a longer one gets kTooLongText.
inline constexpr std::size_t kMaxChatEnvelope = 32768;

// Error kind of the process-wide shutdown error ("shutdown requested").
inline constexpr std::string_view kShutdown = "shutdown";
const act::Error& ShutdownError();

// The tools offered to every session client, in the order the model sees
// them: the knowledge tools (search_knowledge, save_knowledge, list_products,
// product_documents), then the file tools (fs_read, fs_write, fs_grep,
// fs_edit). Either group may be empty while its module is not wired in.
struct Toolbox {
  std::vector<openai::tool::Tool> knowledge;
  std::vector<openai::tool::Tool> files;
};

struct AgentOptions {
  std::chrono::milliseconds first_retry_delay = std::chrono::seconds(5);
  std::chrono::milliseconds max_retry_delay = std::chrono::seconds(60);
  // A connection that stayed up this long sets the retry delay back to the first.
  std::chrono::milliseconds retry_reset_after = std::chrono::minutes(1);
  std::chrono::milliseconds metrics_period = std::chrono::seconds(30);
  // Bound of one write to the hub, and the ping period (see DialOptions).
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  // Session clients (folder history only), stop flags and session users
  // unused this long are dropped; the sweeper looks every idle_check_period.
  std::chrono::milliseconds session_idle = std::chrono::hours(24);
  std::chrono::milliseconds idle_check_period = std::chrono::minutes(10);
  // Most stop flags kept (a stop for a session with nothing running leaves one).
  std::size_t max_stop_flags = 10000;
  // The process's stop signals (act::StopSignalToken() in serve); a stop
  // request ends Run like Shutdown does.
  std::stop_token signal;
  // Extra trusted certificates for a wss:// hub.
  std::string ca_file;
  ClientManagerOptions clients;
};

class AgentService {
 public:
  // The hub settings (URL, key, channel, user name) come from config.Tidewell.
  AgentService(const config::Config& config, Toolbox toolbox, AgentOptions options = {});
  ~AgentService();
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // Blocks until shutdown (no error) or an error raised inside it.
  act::Status Run();
  // As if a stop signal arrived: Run ends at its next wait.
  void Shutdown();

  // The session client manager; exists once Run has started.
  ClientManager* clients() { return clientManager_.get(); }
  std::string participantID() const;

 private:
  struct SessionTask;
  // A chat message waiting for its answer.
  struct Pending {
    EnvelopeMessage msg;
    std::string content;
    std::shared_ptr<HubConnection> conn;
    std::stop_token connCtx;
    std::shared_ptr<SessionClient> client;  // set once "thinking" went out
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  };
  // The messages of one session not yet answered; exists while the
  // session's thread runs.
  struct SessionQueue {
    std::deque<Pending> pending;
    std::shared_ptr<std::stop_source> running;  // cancels the answer in progress
  };

  act::Error connectAndRun(std::stop_token shutdown, std::optional<std::chrono::steady_clock::time_point>& connected);
  act::Result<std::shared_ptr<HubConnection>> connectWebSocket(std::stop_token stop);
  act::Status sendMessage(HubConnection& conn, const EnvelopeMessage& envelope);
  void monitorClientMetrics(std::stop_token stop);
  void sweepIdle(std::stop_token stop);

  void handleMessage(std::stop_token connCtx, const std::shared_ptr<HubConnection>& conn, const std::string& bytes);
  bool handleSpecialMessage(const EnvelopeMessage& envelope);
  bool handleStopStream(const EnvelopeMessage& envelope);
  void sessionWorker(std::stop_token stop, const std::string& sessionID);
  void answer(std::stop_token stop, Pending item, const std::shared_ptr<std::stop_source>& ctx);
  void sendThinking(const Pending& item);
  void runReply(const Pending& item, const std::shared_ptr<std::stop_source>& ctx);

  EnvelopeMessage replyEnvelope(const EnvelopeMessage& incoming, nlohmann::json data) const;
  void reapTasks(bool all);

  const config::Config config_;
  const Toolbox toolbox_;
  const AgentOptions options_;
  std::stop_source shutdown_;

  std::unique_ptr<ClientManager> clientManager_;

  mutable std::mutex mu_;
  std::string participantID_;                     // guarded by mu_
  std::map<std::string, SessionQueue> sessions_;  // guarded by mu_
  BoundedMap<bool> stopFlags_;                    // guarded by mu_

  std::mutex tasks_mu_;
  std::list<std::unique_ptr<SessionTask>> tasks_;  // guarded by tasks_mu_
};

// The user of the latest chat message of each session, process-wide. Entries
// unused for a day go (ExpireSessionUsers), and past kMaxSessionUsers the
// least recently set one makes room.
inline constexpr std::size_t kMaxSessionUsers = 100000;
void SetSessionUserID(const std::string& sessionID, const std::string& userID);
std::string GetSessionUserID(const std::string& sessionID);
// Forgets the users set before `cutoff` and reports how many entries went,
// including those dropped for room since the last call.
std::size_t ExpireSessionUsers(std::chrono::steady_clock::time_point cutoff);

}  // namespace hub
