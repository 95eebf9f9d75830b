// Config — the parsed YAML configuration, shared read-only by every service
// after start-up. LoadConfig is the one place that reads, expands, defaults
// and resolves it.
//
// Thread-safety: a Config is immutable once LoadConfig returns; read it from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "yal/config.h"

namespace config {

struct OpenAIConfig {
  std::string APIKey;   // openai.api_key (a secret: never logged)
  std::string BaseURL;  // openai.base_url
  std::string Model;    // openai.model
};

struct TidewellConfig {
  std::string WsURL;     // tidewell.ws_url
  std::string APIKey;    // tidewell.api_key (a secret: never logged)
  std::string Channel;   // tidewell.channel
  std::string Username;  // tidewell.username
};

struct DatabaseConfig {
  std::string Path;  // database.path, resolved
};

struct EmbeddingConfig {
  std::string Model;          // embedding.model; empty: vector search off
  std::int64_t Dimensions = 0;  // embedding.dimensions; 0: the model's native size
  double ScoreWeight = 0;     // embedding.score_weight
};

struct SandboxConfig {
  // sandbox.network: "none" (the default: a network namespace of the
  // sandbox's own, loopback only) or "host" (the host's network, with every
  // service the host reaches).
  std::string Network;

  bool HostNetwork() const { return Network == "host"; }
};

// The built-in web server: chat page, knowledge page, health, metrics and,
// with Hub, the chat hub itself.
struct WebConfig {
  std::string Listen;  // web.listen, "host:port"; empty: no web server
  bool Hub = true;     // web.hub
  std::string Key;     // web.key (a secret: never logged); required off loopback
};

struct GitRepoConfig {
  std::string URL;                // git_repos[].url
  std::string Branch;             // git_repos[].branch
  std::int64_t PullInterval = 0;  // git_repos[].pull_interval, seconds
};

inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultModel = "gpt-4";
inline constexpr std::string_view kDefaultWsURL = "ws://localhost:6283/ws";
inline constexpr std::string_view kDefaultChannel = "#general";
inline constexpr std::string_view kDefaultUsername = "Assistant";
inline constexpr std::string_view kDefaultWikiRoot = "data/knowledge-base";
inline constexpr std::string_view kDefaultDatabaseFile = "knowledge.db";
inline constexpr std::int64_t kDefaultScanInterval = 300;
inline constexpr std::int64_t kDefaultPullInterval = 300;
inline constexpr std::string_view kDefaultBranch = "main";
inline constexpr std::int64_t kDefaultDocServerPort = 8080;
inline constexpr double kDefaultScoreWeight = 0.7;

struct Config {
  OpenAIConfig OpenAI;
  TidewellConfig Tidewell;
  DatabaseConfig Database;
  yal::LogConfig Logging;
  std::string WikiRoot;
  std::string DocumentScanDir;
  std::int64_t DocumentScanInterval = 0;
  std::vector<GitRepoConfig> GitRepos;
  std::string LibDir;
  std::string SystemPrompt;
  std::string SystemPromptFile;
  std::string KnowledgePrompt;
  std::string KnowledgePromptFile;
  std::string HistoryDir;
  std::int64_t DocServerPort = 0;
  std::string DocServerBaseURL;
  EmbeddingConfig Embedding;
  SandboxConfig Sandbox;

  // Not documented: the knowledge processor's poll interval in milliseconds,
  // for the pending sources and the page embeddings alike (key
  // "knowledge_poll_ms"; 0 keeps the product's 5 s and 30 s). Only the tests
  // that run the real binary set it, to see a source through its retries or
  // a new page embedded without waiting for seconds.
  std::int64_t KnowledgePollMillis = 0;

  WebConfig Web;

  // Absolute path of the configuration file; anchors relative paths.
  std::string file;
  // The working directory when the configuration was loaded: prompt files
  // named without a path (system_prompt.txt, cfg/...) are looked up there,
  // even after serve has moved into the wiki root.
  std::string workDir;

  // Resolves `path` against the configuration file's directory: empty and
  // absolute paths are returned unchanged, others joined and cleaned.
  std::string absPath(const std::string& path) const;
};

// Reads, expands, defaults and resolves the configuration at `path`, switches
// logging to the rotating logger, creates the service's directories and seeds
// the wiki root. Errors: unreadable or malformed file, a value of the wrong
// type (the message names the key), an unknown sandbox.network,
// "未配置lib_dir", no system prompt.
// Ends the process with status 1 when the wiki root or the database directory
// cannot be created.
act::Result<Config> LoadConfig(const std::string& path);

// A listen address split into host and port. The host is an IP literal
// (IPv6 in brackets) or "localhost"; loopback tells whether only this machine
// can reach it.
struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool loopback = false;
};
act::Result<ListenAddress> ParseListen(std::string_view listen);

// Reads the file, expands environment references and decodes it into target.
act::Status LoadConfigFromFile(const std::string& path, Config& target);

// ${VAR}, ${VAR:-default}, $VAR and the special one-character forms.
std::string expandEnv(std::string_view text);

// The chat sessions' and the knowledge agent's system prompts.
act::Result<std::string> loadSystemPrompt(const Config& config);
act::Result<std::string> loadKnowledgePrompt(const Config& config);

// Writes db_schema.md (always) and index.md, log.md (when missing) into root.
act::Status seedSchemaFile(const std::filesystem::path& root);

}  // namespace config
