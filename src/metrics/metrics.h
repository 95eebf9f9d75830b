// The process's metrics: one registry (prometheus-cpp core) with the named
// counters, gauges and histograms that the services record and the web
// server's /metrics serves in the Prometheus text format.
//
// The recording functions below are the whole interface: the services call
// them without seeing the client library, which stays a private dependency
// of this module. Recording takes at most one short lock (a labelled series
// is looked up in its family).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

using Seconds = std::chrono::duration<double>;

// The registry in the Prometheus text exposition format.
std::string Serialize();

// Hub connection and chats.
void SetHubConnected(bool joined);  // vela_hub_connected: 1 while joined
bool HubConnected();
void CountHubReconnect();  // vela_hub_reconnects_total
void CountChatMessage();   // vela_chat_messages_total
// vela_replies_total{outcome}: "finished" (answered), "error", "stopped";
// vela_reply_seconds: message to finished.
void ObserveReply(std::string_view outcome, Seconds took);
void ObserveFirstPiece(Seconds took);  // vela_reply_first_piece_seconds
void SetActiveSessions(std::int64_t n);  // vela_chat_sessions

// Knowledge base.
void SetSources(std::string_view status, std::int64_t n);  // vela_knowledge_sources{status}
void ObserveSourceIntegration(Seconds took);               // vela_source_integration_seconds
// vela_knowledge_requests_total{type,outcome}; outcome "ok", "error" or "dropped"
void CountKnowledgeRequest(std::string_view type, std::string_view outcome);
void SetRequestQueueDepth(std::int64_t n);  // vela_knowledge_request_queue_depth
std::int64_t RequestQueueDepth();

// Model service. client: "chat", "knowledge_agent"; outcome "ok" or "error".
void CountModelCall(std::string_view client, std::string_view outcome);  // vela_model_calls_total
// vela_model_tokens_total{client,kind=prompt|completion}
void CountModelTokens(std::string_view client, std::int64_t prompt, std::int64_t completion);
void CountEmbeddingCall(std::string_view outcome);  // vela_embedding_calls_total

}  // namespace metrics
