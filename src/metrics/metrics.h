// The process's metrics: one prometheus-cpp registry with the named counters,
// gauges and histograms that the services record and the web server's
// /metrics serves in the Prometheus text format.
//
// Every accessor returns the same metric on every call (created on first
// use); recording (Increment, Set, Observe) is lock-free.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace metrics {

prometheus::Registry& Registry();

// The registry in the Prometheus text exposition format.
std::string Serialize();

// Hub connection and chats.
prometheus::Gauge& HubConnected();        // vela_hub_connected: 1 while joined
prometheus::Counter& HubReconnects();     // vela_hub_reconnects_total
prometheus::Counter& ChatMessages();      // vela_chat_messages_total
// vela_replies_total{outcome}: "finished" (answered), "error", "stopped", "unavailable" (no session client)
prometheus::Counter& Replies(std::string_view outcome);
prometheus::Histogram& ReplySeconds();       // vela_reply_seconds: message to finished
prometheus::Histogram& FirstPieceSeconds();  // vela_reply_first_piece_seconds
prometheus::Gauge& ActiveSessions();         // vela_chat_sessions

// Knowledge base.
prometheus::Gauge& Sources(std::string_view status);  // vela_knowledge_sources{status}
prometheus::Histogram& SourceIntegrationSeconds();    // vela_source_integration_seconds
// vela_knowledge_requests_total{type,outcome}
prometheus::Counter& KnowledgeRequests(std::string_view type, std::string_view outcome);
prometheus::Gauge& RequestQueueDepth();  // vela_knowledge_request_queue_depth

// Model service. client: "chat", "knowledge_agent", ...
prometheus::Counter& ModelCalls(std::string_view client, std::string_view outcome);  // vela_model_calls_total
prometheus::Counter& ModelTokens(std::string_view client, std::string_view kind);     // vela_model_tokens_total{kind=prompt|completion}
prometheus::Counter& EmbeddingCalls(std::string_view outcome);                        // vela_embedding_calls_total

}  // namespace metrics
