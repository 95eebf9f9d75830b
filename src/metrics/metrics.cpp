#include "metrics/metrics.h"

#include <memory>

#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using prometheus::Histogram;

// Seconds, from a tenth of a second to ten minutes.
const Histogram::BucketBoundaries kLatency = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120, 300, 600};
// Integration of a source by the knowledge agent: seconds to half an hour.
const Histogram::BucketBoundaries kIntegration = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800};

struct Families {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Gauge>& hub_connected =
      prometheus::BuildGauge().Name("vela_hub_connected").Help("1 while the agent has joined the hub's channel").Register(*registry);
  prometheus::Family<prometheus::Counter>& hub_reconnects =
      prometheus::BuildCounter().Name("vela_hub_reconnects_total").Help("Hub connections that ended and were retried").Register(*registry);
  prometheus::Family<prometheus::Counter>& chat_messages =
      prometheus::BuildCounter().Name("vela_chat_messages_total").Help("Chat messages the agent answers").Register(*registry);
  prometheus::Family<prometheus::Counter>& replies =
      prometheus::BuildCounter().Name("vela_replies_total").Help("Replies by outcome").Register(*registry);
  prometheus::Family<Histogram>& reply_seconds =
      prometheus::BuildHistogram().Name("vela_reply_seconds").Help("Time from a chat message to its finished status").Register(*registry);
  prometheus::Family<Histogram>& first_piece_seconds =
      prometheus::BuildHistogram().Name("vela_reply_first_piece_seconds").Help("Time from a chat message to the first reply piece").Register(*registry);
  prometheus::Family<prometheus::Gauge>& sessions =
      prometheus::BuildGauge().Name("vela_chat_sessions").Help("Chat sessions with a client").Register(*registry);
  prometheus::Family<prometheus::Gauge>& sources =
      prometheus::BuildGauge().Name("vela_knowledge_sources").Help("Knowledge sources by processing status").Register(*registry);
  prometheus::Family<Histogram>& integration =
      prometheus::BuildHistogram().Name("vela_source_integration_seconds").Help("Time the knowledge agent took for one source").Register(*registry);
  prometheus::Family<prometheus::Counter>& knowledge_requests =
      prometheus::BuildCounter().Name("vela_knowledge_requests_total").Help("Knowledge requests by type and outcome").Register(*registry);
  prometheus::Family<prometheus::Gauge>& queue_depth =
      prometheus::BuildGauge().Name("vela_knowledge_request_queue_depth").Help("Knowledge requests waiting for the processor").Register(*registry);
  prometheus::Family<prometheus::Counter>& model_calls =
      prometheus::BuildCounter().Name("vela_model_calls_total").Help("Chat-model requests by client and outcome").Register(*registry);
  prometheus::Family<prometheus::Counter>& model_tokens =
      prometheus::BuildCounter().Name("vela_model_tokens_total").Help("Model tokens by client and kind").Register(*registry);
  prometheus::Family<prometheus::Counter>& embedding_calls =
      prometheus::BuildCounter().Name("vela_embedding_calls_total").Help("Embeddings requests by outcome").Register(*registry);
};

Families& F() {
  // Lives until the process ends. The series without labels exist from the
  // start, so that a scrape shows them before anything is recorded.
  static Families* families = [] {
    auto* f = new Families();
    f->hub_connected.Add({});
    f->hub_reconnects.Add({});
    f->chat_messages.Add({});
    f->reply_seconds.Add({}, kLatency);
    f->first_piece_seconds.Add({}, kLatency);
    f->sessions.Add({});
    f->integration.Add({}, kIntegration);
    f->queue_depth.Add({});
    return f;
  }();
  return *families;
}

std::string S(std::string_view v) { return std::string(v); }

}  // namespace

prometheus::Registry& Registry() { return *F().registry; }

std::string Serialize() { return prometheus::TextSerializer().Serialize(F().registry->Collect()); }

prometheus::Gauge& HubConnected() {
  static auto& m = F().hub_connected.Add({});
  return m;
}
prometheus::Counter& HubReconnects() {
  static auto& m = F().hub_reconnects.Add({});
  return m;
}
prometheus::Counter& ChatMessages() {
  static auto& m = F().chat_messages.Add({});
  return m;
}
prometheus::Counter& Replies(std::string_view outcome) { return F().replies.Add({{"outcome", S(outcome)}}); }
prometheus::Histogram& ReplySeconds() {
  static auto& m = F().reply_seconds.Add({}, kLatency);
  return m;
}
prometheus::Histogram& FirstPieceSeconds() {
  static auto& m = F().first_piece_seconds.Add({}, kLatency);
  return m;
}
prometheus::Gauge& ActiveSessions() {
  static auto& m = F().sessions.Add({});
  return m;
}
prometheus::Gauge& Sources(std::string_view status) { return F().sources.Add({{"status", S(status)}}); }
prometheus::Histogram& SourceIntegrationSeconds() {
  static auto& m = F().integration.Add({}, kIntegration);
  return m;
}
prometheus::Counter& KnowledgeRequests(std::string_view type, std::string_view outcome) {
  return F().knowledge_requests.Add({{"type", S(type)}, {"outcome", S(outcome)}});
}
prometheus::Gauge& RequestQueueDepth() {
  static auto& m = F().queue_depth.Add({});
  return m;
}
prometheus::Counter& ModelCalls(std::string_view client, std::string_view outcome) {
  return F().model_calls.Add({{"client", S(client)}, {"outcome", S(outcome)}});
}
prometheus::Counter& ModelTokens(std::string_view client, std::string_view kind) {
  return F().model_tokens.Add({{"client", S(client)}, {"kind", S(kind)}});
}
prometheus::Counter& EmbeddingCalls(std::string_view outcome) { return F().embedding_calls.Add({{"outcome", S(outcome)}}); }

}  // namespace metrics
