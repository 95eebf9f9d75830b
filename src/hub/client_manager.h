// ClientManager — one chat client per hub chat session.
//
// A session's SessionClient is made when the session's first message arrives
// (three attempts, pauses of 2 s and 4 s), configured with the model, system
// prompt, toolbox and limits, bound to a history store for (user, session),
// and seeded from the hub's history endpoint when its local history is empty.
// With the folder history store, a client idle for a long time is closed
// (CloseIdle) and made again, from its history file, when the session comes
// back; with the in-memory store it is kept, since its history lives in it.
// Otherwise clients are kept until ClearAllClients. Counters feed the
// metrics line.
//
// Thread-safety: every member may be called from any thread. The caller sees
// to it that one session's client is not created twice at once (the hub
// answers each session on one thread at a time). SessionClients are shared: a
// reply still running after its client was removed keeps it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "act/error.h"
#include "config/config.h"
#include "hub/history_fetch.h"
#include "openai/client.h"
#include "openai/tool/tool.h"

namespace hub {

struct ClientMetrics {
  std::string UserID;
  std::string SessionID;
  std::string Username;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point LastUsedAt;
  std::int64_t RequestCount = 0;
};

class SessionClient {
 public:
  SessionClient(std::unique_ptr<openai::Client> client, std::string userID, std::string sessionID,
                std::string username);

  // One exchange with the session's chat client (serialised by its lock).
  act::Result<openai::Message> SendMessage(std::stop_token stop, openai::Message message,
                                           std::vector<openai::EmitOption> options = {});
  // Logs that the client is closed; the chat client goes with the last owner.
  void Close();
  ClientMetrics GetMetrics();

  openai::Client& client() { return *client_; }
  const std::string& userID() const { return userID_; }
  const std::string& sessionID() const { return sessionID_; }

  // False while an exchange runs; else whether it was last used before `cutoff`.
  bool IdleSince(std::chrono::system_clock::time_point cutoff);

 private:
  std::unique_ptr<openai::Client> client_;
  const std::string userID_, sessionID_, username_;
  const std::chrono::system_clock::time_point createdAt_;

  std::mutex mu_;
  std::chrono::system_clock::time_point lastUsedAt_;  // guarded by mu_
  std::int64_t requestCount_ = 0;                     // guarded by mu_
  bool exchanging_ = false;                           // guarded by mu_

  friend class ClientManager;
};

struct ClientManagerOptions {
  int attempts = 3;
  std::chrono::milliseconds first_pause = std::chrono::seconds(2);  // doubled after each failure
  HistoryFetchOptions history;
  // Extra options for every chat client (tests: idle limit, HTTP client).
  std::vector<openai::Option> client_options;
};

class ClientManager {
 public:
  ClientManager(const config::Config& config, std::vector<openai::tool::Tool> toolbox,
                ClientManagerOptions options = {});

  // The session's client, reused or created. `stop` aborts a history fetch
  // and the pauses between attempts.
  act::Result<std::shared_ptr<SessionClient>> GetOrCreateClient(std::stop_token stop, const std::string& channel,
                                                                const std::string& userID,
                                                                const std::string& sessionID,
                                                                const std::string& username);

  // The session's client when it exists (marked used, with the reuse log
  // line), else nullptr. Never waits for anything but a short lock.
  std::shared_ptr<SessionClient> Reuse(const std::string& userID, const std::string& sessionID,
                                       const std::string& username);

  act::Result<std::vector<openai::Message>> fetchHistoryFromTidewell(std::stop_token stop, const std::string& channel,
                                                                      const std::string& sessionID);

  void RemoveClient(const std::string& sessionID);
  void ClearAllClients();
  // Closes the clients not used for `idle` and not in an exchange, when
  // their history is kept in files; returns how many. With the in-memory
  // store nothing is closed.
  std::size_t CloseIdle(std::chrono::system_clock::duration idle);

  struct ManagerMetrics {
    std::int64_t created = 0, closed = 0, current = 0, max = 0;
  };
  ManagerMetrics GetManagerMetrics() const;

 private:
  act::Result<std::shared_ptr<SessionClient>> createClientWithRetry(std::stop_token stop, const std::string& channel,
                                                                    const std::string& userID,
                                                                    const std::string& sessionID,
                                                                    const std::string& username);
  act::Result<std::shared_ptr<SessionClient>> createClient(std::stop_token stop, const std::string& channel,
                                                           const std::string& userID, const std::string& sessionID,
                                                           const std::string& username);
  // Closes a client taken out of the map and counts it.
  void retire(SessionClient& client);

  const config::Config config_;
  const std::vector<openai::tool::Tool> toolbox_;
  const ClientManagerOptions options_;
  HistoryFetcher history_;

  std::mutex clients_mu_;
  std::map<std::string, std::shared_ptr<SessionClient>> clients_;  // guarded by clients_mu_

  mutable std::shared_mutex counters_mu_;
  std::int64_t totalCreated_ = 0;   // guarded by counters_mu_
  std::int64_t totalClosed_ = 0;    // guarded by counters_mu_
  std::int64_t currentCount_ = 0;   // guarded by counters_mu_
  std::int64_t maxConcurrent_ = 0;  // guarded by counters_mu_
};

}  // namespace hub
