// AgentService — the agent's seat in one hub channel.
//
// Run keeps one WebSocket connection to the hub: it connects, learns its
// participant ID from the connected event, joins the channel and reads
// messages until the connection fails (then it waits 5 s, 10 s, 20 s, 40 s,
// then 60 s for every later attempt) or the stop signal arrives (SIGINT or SIGTERM; then it closes
// the connection with 1000 and returns). Chat messages are answered by the
// session's own chat client: a "thinking" status, the reply streamed piece by
// piece, a "finished" status; "stop_stream" cancels a session's reply.
//
// Threads: the connection's io thread does all socket work and hands each
// whole message to the loop thread (the one in Run), which handles messages
// one at a time (parsing, creating the session's client, sending "thinking",
// waiting while the session's previous reply still runs). Every answer runs
// on its own reply thread, owned by the service; reply threads write through
// the connection's single-writer queue. A metrics thread logs the client
// counters every 30 s while Run runs.
//
// Thread-safety: Run is called once, from one thread. Shutdown may be called
// from any thread. The destructor cancels reply threads still running and
// joins them.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "act/error.h"
#include "config/config.h"
#include "hub/client_manager.h"
#include "hub/connection.h"
#include "hub/envelope.h"
#include "openai/tool/tool.h"

namespace hub {

// The user-visible texts of a reply.
inline constexpr std::string_view kThinkingText = "💭 正在思考...";
inline constexpr std::string_view kClientErrorText = "😅 助手暂时无法响应，请稍后重试";
inline constexpr std::string_view kReplyErrorText = "😅 助手开小差了，请联系系统管理员";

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
  std::chrono::milliseconds metrics_period = std::chrono::seconds(30);
  // The process's stop signals (act::StopSignalToken() in serve); a stop
  // request ends Run like Shutdown does.
  std::stop_token signal;
  // Extra trusted certificates for a wss:// hub.
  std::string ca_file;
  ClientManagerOptions clients;
};

class AgentService {
 public:
  AgentService(const config::Config& config, std::string wsURL, std::string channel, std::string username,
               Toolbox toolbox, AgentOptions options = {});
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
  struct ReplyTask;

  act::Error connectAndRun(std::stop_token shutdown);
  act::Result<std::shared_ptr<HubConnection>> connectWebSocket(std::stop_token stop);
  act::Status sendMessage(HubConnection& conn, const EnvelopeMessage& envelope);
  void monitorClientMetrics(std::stop_token stop);

  void handleMessage(std::stop_token connCtx, const std::shared_ptr<HubConnection>& conn, const std::string& bytes);
  bool handleSpecialMessage(const EnvelopeMessage& envelope);
  bool handleStopStream(const EnvelopeMessage& envelope);
  void runReply(std::stop_token stop, std::shared_ptr<HubConnection> conn, std::shared_ptr<SessionClient> session,
                std::shared_ptr<std::stop_source> ctx, EnvelopeMessage incoming, std::string content,
                std::shared_ptr<std::string> replyText);

  EnvelopeMessage replyEnvelope(const EnvelopeMessage& incoming, nlohmann::json data) const;
  void reapReplies(bool all);

  const config::Config config_;
  const std::string wsURL_, channel_, username_;
  const Toolbox toolbox_;
  const AgentOptions options_;
  std::stop_source shutdown_;

  std::unique_ptr<ClientManager> clientManager_;

  mutable std::mutex mu_;
  std::string participantID_;                                          // guarded by mu_
  std::map<std::string, std::shared_ptr<std::stop_source>> running_;  // guarded by mu_: session → reply's cancel
  std::map<std::string, bool> stopFlags_;                              // guarded by mu_

  std::mutex tasks_mu_;
  std::list<std::unique_ptr<ReplyTask>> tasks_;  // guarded by tasks_mu_
};

// The user of the latest chat message of each session, process-wide.
void SetSessionUserID(const std::string& sessionID, const std::string& userID);
std::string GetSessionUserID(const std::string& sessionID);

}  // namespace hub
