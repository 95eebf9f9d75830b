/*
 * Keeps one chat client per session ID and builds new ones with the tools, limits and earlier
 * history. GetOrCreateClient first tries Reuse, which looks up clients_ and marks a hit as used.
 * Otherwise createClientWithRetry calls createClient up to options_.attempts times, pausing
 * between attempts. createClient loads the session's local history and, when that is empty,
 * fetches it from the hub and parses each item into a message. SessionClient records its last use
 * and whether an exchange is running, which CloseIdle reads; clients_mu_ guards the map, and
 * counters_mu_ guards the created, closed, current and peak counts.
 */
#include "hub/client_manager.h"

#include <thread>

#include "act/gofmt.h"
#include "act/log.h"
#include "act/sync.h"
#include "openai/history/history.h"

namespace hub {

// The limits every session client runs with.
inline constexpr int kSessionMaxToolCalls = 50;
inline constexpr std::int64_t kSessionMaxToken = 8192;

SessionClient::SessionClient(std::unique_ptr<openai::Client> client, std::string userID, std::string sessionID,
                             std::string username)
    : client_(std::move(client)),
      userID_(std::move(userID)),
      sessionID_(std::move(sessionID)),
      username_(std::move(username)),
      createdAt_(std::chrono::system_clock::now()),
      lastUsedAt_(createdAt_) {}

// Marks the start under mu_, runs Emit without the lock so that metric and idle checks never wait
// on the model, then marks the end.
act::Result<openai::Message> SessionClient::SendMessage(std::stop_token stop, openai::Message message,
                                                        std::vector<openai::EmitOption> options) {
  {
    std::lock_guard lock(mu_);
    lastUsedAt_ = std::chrono::system_clock::now();
    ++requestCount_;
    // While true, IdleSince reports not idle, however old lastUsedAt_ is.
    exchanging_ = true;
  }
  auto reply = client_->Emit(stop, std::move(message), std::move(options));
  {
    // Idle time counts from the end of the last exchange.
    std::lock_guard lock(mu_);
    lastUsedAt_ = std::chrono::system_clock::now();
    exchanging_ = false;
  }
  // The reply is returned as is, whether it succeeded or failed.
  return reply;
}

// Only logs. The wrapped client is freed when the last shared_ptr to this SessionClient goes.
void SessionClient::Close() { act::Log("[ClientManager] Closing client for user {}, session {}", userID_, sessionID_); }

ClientMetrics SessionClient::GetMetrics() {
  std::lock_guard lock(mu_);
  return ClientMetrics{userID_, sessionID_, username_, createdAt_, lastUsedAt_, requestCount_};
}

// True only when no exchange is running and the last use is strictly before cutoff. For example,
// last used 25 h ago with a cutoff of now minus 24 h gives true.
bool SessionClient::IdleSince(std::chrono::system_clock::time_point cutoff) {
  std::lock_guard lock(mu_);
  return !exchanging_ && lastUsedAt_ < cutoff;
}

ClientManager::ClientManager(const config::Config& config, std::vector<openai::tool::Tool> toolbox,
                             ClientManagerOptions options)
    : config_(config),
      toolbox_(std::move(toolbox)),
      options_(std::move(options)),
      history_(config.Tidewell.WsURL, config.Tidewell.APIKey, options_.history) {}

// Returns nullptr when the session has no client. userID and username are used only for logging.
std::shared_ptr<SessionClient> ClientManager::Reuse(const std::string& userID, const std::string& sessionID,
                                                    const std::string& username) {
  std::shared_ptr<SessionClient> existing;
  {
    std::lock_guard lock(clients_mu_);
    auto it = clients_.find(sessionID);
    if (it == clients_.end()) return nullptr;
    existing = it->second;
    // Marked used under the map's lock, so CloseIdle cannot take it meanwhile.
    std::lock_guard used(existing->mu_);
    existing->lastUsedAt_ = std::chrono::system_clock::now();
  }
  act::Log("[ClientManager] Reusing client for user {} (username: {})", userID, username);
  return existing;
}

act::Result<std::shared_ptr<SessionClient>> ClientManager::GetOrCreateClient(std::stop_token stop,
                                                                             const std::string& channel,
                                                                             const std::string& userID,
                                                                             const std::string& sessionID,
                                                                             const std::string& username) {
  if (auto existing = Reuse(userID, sessionID, username)) return existing;
  return createClientWithRetry(stop, channel, userID, sessionID, username);
}

act::Result<std::shared_ptr<SessionClient>> ClientManager::createClientWithRetry(std::stop_token stop,
                                                                                 const std::string& channel,
                                                                                 const std::string& userID,
                                                                                 const std::string& sessionID,
                                                                                 const std::string& username) {
  // With attempts 3 and first_pause 1 s, the sequence is: try, wait 1 s, try, wait 2 s, try, then
  // fail.
  const int attempts = options_.attempts;
  auto pause = options_.first_pause;
  act::Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto client = createClient(stop, channel, userID, sessionID, username);
    if (client) return client;
    last = client.error();
    act::Log("[ClientManager] Failed to create client for session {} (attempt {}/{}): {}", sessionID, attempt,
             attempts, last);
    // No pause follows the last attempt.
    if (attempt < attempts) {
      act::Log("[ClientManager] Retrying in {}...", act::FormatDuration(pause));
      // A stop during the pause ends the loop early.
      if (!act::SleepFor(stop, pause)) break;
      pause *= 2;
    }
  }
  // last holds the most recent failure.
  return act::Fail(act::Errorf("failed to create client after {} attempts: {}", attempts, last));

}

act::Result<std::shared_ptr<SessionClient>> ClientManager::createClient(std::stop_token stop,
                                                                        const std::string& channel,
                                                                        const std::string& userID,
                                                                        const std::string& sessionID,
                                                                        const std::string& username) {
  act::Log("[ClientManager] Creating new client for user {}, session {}", userID, sessionID);
  // Folder-backed when HistoryDir is set, in memory otherwise. CloseIdle returns early when
  // HistoryDir is empty, so clients with memory history are never closed as idle.
  std::shared_ptr<openai::history::Manager> store;
  if (!config_.HistoryDir.empty()) {
    auto folder = openai::history::Folder(config_.HistoryDir);
    if (!folder) return act::Fail(act::Errorf("failed to create history manager: {}", folder.error()));
    store = *folder;
  } else {
    store = openai::history::Memory();
  }
  // The history manager option comes first; options_.client_options follow it.
  std::vector<openai::Option> client_options{openai::WithHistoryManager(store)};
  client_options.insert(client_options.end(), options_.client_options.begin(), options_.client_options.end());
  auto created = openai::New(config_.OpenAI.APIKey, config_.OpenAI.BaseURL, std::move(client_options));
  if (!created) return act::Fail(act::Errorf("failed to create OpenAI client: {}", created.error()));
  std::unique_ptr<openai::Client> client = std::move(*created);

  client->SetTools(toolbox_);
  client->SetMaxToolCalls(kSessionMaxToolCalls);
  client->SetMaxToken(kSessionMaxToken);
  client->SetModel(config_.OpenAI.Model);
  client->SetSystemPrompt(config_.SystemPrompt);

  // A bind failure is only logged; creation continues.
  if (auto bound = client->Bind({userID, sessionID}); !bound) {
    act::Log("[ClientManager] Warning: failed to bind user {} to session {}: {}", userID, sessionID, bound.error());
  }

  // The client is not shared yet, so its store may be used directly.
  std::shared_ptr<openai::history::Manager> hist = client->HistoryManager();
  std::vector<openai::Message> local;
  // A load failure is treated as empty history, so a remote fetch is tried.
  if (auto loaded = hist->Load(); loaded) {
    local = std::move(*loaded);
  } else {
    act::Log("[ClientManager] Warning: failed to load local history for session {}: {}", sessionID, loaded.error());
  }
  if (!local.empty()) {
    act::Log("[ClientManager] Found {} local history messages for session {}", local.size(), sessionID);
  } else {
    act::Log("[ClientManager] Local history is empty for session {}, fetching from Tidewell", sessionID);
    auto remote = fetchHistoryFromTidewell(stop, channel, sessionID);
    if (!remote) {
      act::Log("[ClientManager] Warning: failed to fetch history from Tidewell for session {}: {}", sessionID,
               remote.error());
    } else if (remote->size() < 2) {
      act::Log("[ClientManager] Tidewell returned empty history for session {}, this is a new conversation",
               sessionID);
    } else if (auto replaced = hist->Replace(*remote); !replaced) {
      act::Log("[ClientManager] Warning: failed to replace history for session {}: {}", sessionID,
               replaced.error());
    } else {
      act::Log("[ClientManager] Successfully loaded {} history messages from Tidewell for session {}",
               remote->size(), sessionID);
    }
  }

  // Stored only after history is in place, so Reuse never hands out a half-prepared client.
  auto session = std::make_shared<SessionClient>(std::move(client), userID, sessionID, username);
  {
    std::lock_guard lock(clients_mu_);
    clients_[sessionID] = session;
  }
  {
    // Writes take an exclusive lock; GetManagerMetrics reads with a shared one.
    std::unique_lock lock(counters_mu_);
    ++totalCreated_;
    ++currentCount_;
    if (maxConcurrent_ < currentCount_) maxConcurrent_ = currentCount_;
  }
  act::Log("[ClientManager] Created new client for user {} (username: {})", userID, username);
  return session;
}

act::Result<std::vector<openai::Message>> ClientManager::fetchHistoryFromTidewell(std::stop_token stop,
                                                                                   const std::string& channel,
                                                                                   const std::string& sessionID) {
  // Fetch honours stop. One unparsable item fails the whole fetch, and createClient then continues
  // with empty history.
  auto raw = history_.Fetch(stop, channel, sessionID);
  if (!raw) return act::Fail(raw.error());
  std::vector<openai::Message> out;
  out.reserve(raw->size());
  for (const auto& item : *raw) {
    auto message = openai::ParseMessage(item);
    if (!message) return act::Fail(act::Errorf("failed to unmarshal response: {}", message.error()));
    out.push_back(std::move(*message));
  }
  return out;
}

// Takes the client out under the lock and retires it outside. A missing session leaves the
// counters unchanged.
void ClientManager::RemoveClient(const std::string& sessionID) {
  std::shared_ptr<SessionClient> client;
  {
    std::lock_guard lock(clients_mu_);
    auto it = clients_.find(sessionID);
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  retire(*client);
  act::Log("[ClientManager] Removed client for session {} (user: {})", sessionID, client->userID());
}

// Each call adds one to closed and subtracts one from current. It pairs with the single increment
// in createClient.
void ClientManager::retire(SessionClient& client) {
  client.Close();
  std::unique_lock lock(counters_mu_);
  ++totalClosed_;
  --currentCount_;
}

// Returns how many clients were closed. Retiring happens outside clients_mu_.
std::size_t ClientManager::CloseIdle(std::chrono::system_clock::duration idle) {
  if (config_.HistoryDir.empty()) return 0;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<SessionClient>> idle_clients;
  {
    std::lock_guard lock(clients_mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // The cutoff is now minus idle. With 24 h, a client last used 25 h ago and not in an
      // exchange is taken out.
      if (it->second->IdleSince(now - idle)) {
        idle_clients.push_back(std::move(it->second));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& client : idle_clients) {
    auto metrics = client->GetMetrics();
    act::Log("[ClientManager] Closing idle client for session {} (user: {}, unused for {})", client->sessionID(),
             client->userID(), act::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - metrics.LastUsedAt)));
    retire(*client);
  }
  return idle_clients.size();
}

void ClientManager::ClearAllClients() {
  act::Log("[ClientManager] Clearing all clients...");
  std::vector<std::string> ids;
  {
    std::lock_guard lock(clients_mu_);
    // The IDs are copied first because RemoveClient takes clients_mu_ itself. An ID removed in the
    // meantime is skipped by RemoveClient's not-found return.
    for (const auto& [id, client] : clients_) ids.push_back(id);
  }
  for (const auto& id : ids) RemoveClient(id);
  act::Log("[ClientManager] All clients cleared");
}

ClientManager::ManagerMetrics ClientManager::GetManagerMetrics() const {
  std::shared_lock lock(counters_mu_);
  // All four values are read under one lock, so they agree with each other.
  return {totalCreated_, totalClosed_, currentCount_, maxConcurrent_};
}

}  // namespace hub
