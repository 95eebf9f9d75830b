/*
 * Holds every metric family in one lazily built Families object that is never destroyed, and
 * exposes plain recording functions over it. Building Families registers each family with the
 * registry and creates the label-free series up front. Labelled series are created on first use
 * through Family::Add, which returns the existing series for a label set it has seen before.
 * Serialize collects the registry and renders it in the Prometheus text format.
 */
#include "metrics/metrics.h"

#include <memory>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Seconds, from a tenth of a second to ten minutes.
const Histogram::BucketBoundaries kLatency = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120, 300, 600};
// Integration of a source by the knowledge agent: seconds to half an hour.
const Histogram::BucketBoundaries kIntegration = {1, 5, 10, 30, 60, 120, 300, 600, 1200, 1800};

// registry must stay the first member: members initialise in declaration order, so it exists
// before each family below registers with *registry, and the label-free series further down can
// use families already built.
struct Families {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Family<Gauge>& hub_connected =
      prometheus::BuildGauge().Name("vela_hub_connected").Help("1 while the agent has joined the hub's channel").Register(*registry);
  Family<Counter>& hub_reconnects =
      prometheus::BuildCounter().Name("vela_hub_reconnects_total").Help("Hub connections that ended and were retried").Register(*registry);
  Family<Counter>& chat_messages =
      prometheus::BuildCounter().Name("vela_chat_messages_total").Help("Chat messages the agent answers").Register(*registry);
  Family<Counter>& replies =
      prometheus::BuildCounter().Name("vela_replies_total").Help("Replies by outcome").Register(*registry);
  Family<Histogram>& reply_seconds =
      prometheus::BuildHistogram().Name("vela_reply_seconds").Help("Time from a chat message to its finished status").Register(*registry);
  Family<Histogram>& first_piece_seconds =
      prometheus::BuildHistogram().Name("vela_reply_first_piece_seconds").Help("Time from a chat message to the first reply piece").Register(*registry);
  Family<Gauge>& sessions =
      prometheus::BuildGauge().Name("vela_chat_sessions").Help("Chat sessions with a client").Register(*registry);
  Family<Gauge>& sources =
      prometheus::BuildGauge().Name("vela_knowledge_sources").Help("Knowledge sources by processing status").Register(*registry);
  Family<Histogram>& integration =
      prometheus::BuildHistogram().Name("vela_source_integration_seconds").Help("Time the knowledge agent took for one source").Register(*registry);
  Family<Counter>& knowledge_requests =
      prometheus::BuildCounter().Name("vela_knowledge_requests_total").Help("Knowledge requests by type and outcome").Register(*registry);
  Family<Gauge>& queue_depth =
      prometheus::BuildGauge().Name("vela_knowledge_request_queue_depth").Help("Knowledge requests waiting for the processor").Register(*registry);
  Family<Counter>& model_calls =
      prometheus::BuildCounter().Name("vela_model_calls_total").Help("Chat-model requests by client and outcome").Register(*registry);
  Family<Counter>& model_tokens =
      prometheus::BuildCounter().Name("vela_model_tokens_total").Help("Model tokens by client and kind").Register(*registry);
  Family<Counter>& embedding_calls =
      prometheus::BuildCounter().Name("vela_embedding_calls_total").Help("Embeddings requests by outcome").Register(*registry);

  // The series without labels exist from the start, so that a scrape shows
  // them before anything is recorded.
  Gauge& hub_connected_0 = hub_connected.Add({});
  Counter& hub_reconnects_0 = hub_reconnects.Add({});
  Counter& chat_messages_0 = chat_messages.Add({});
  // A histogram takes its buckets when its series is created: with kLatency, a 0.3 s reply counts
  // in le=0.5 and every larger bucket; with kIntegration, a 45 s integration first counts in
  // le=60.
  Histogram& reply_seconds_0 = reply_seconds.Add({}, kLatency);
  Histogram& first_piece_0 = first_piece_seconds.Add({}, kLatency);
  Gauge& sessions_0 = sessions.Add({});
  Histogram& integration_0 = integration.Add({}, kIntegration);
  Gauge& queue_depth_0 = queue_depth.Add({});
};

// A function-local static is initialised once even when threads race on the first call; because
// the object is never deleted, a thread that records during process exit never reaches a destroyed
// registry.
Families& F() {
  static Families* families = new Families();  // lives until the process ends
  return *families;
}

std::string S(std::string_view v) { return std::string(v); }

}  // namespace

std::string Serialize() { return prometheus::TextSerializer().Serialize(F().registry->Collect()); }

void SetHubConnected(bool joined) { F().hub_connected_0.Set(joined ? 1 : 0); }
bool HubConnected() { return F().hub_connected_0.Value() > 0; }
void CountHubReconnect() { F().hub_reconnects_0.Increment(); }
void CountChatMessage() { F().chat_messages_0.Increment(); }
void ObserveReply(std::string_view outcome, Seconds took) {
  // Each distinct outcome gets its own counter series, but the duration goes into the single
  // unlabelled histogram, so reply_seconds mixes all outcomes.
  F().replies.Add({{"outcome", S(outcome)}}).Increment();
  F().reply_seconds_0.Observe(took.count());
}
void ObserveFirstPiece(Seconds took) { F().first_piece_0.Observe(took.count()); }
void SetActiveSessions(std::int64_t n) { F().sessions_0.Set(static_cast<double>(n)); }

void SetSources(std::string_view status, std::int64_t n) {
  // The gauge is set, not incremented, so the caller passes the absolute count for that status; a
  // status that is never reported again keeps its last value.
  F().sources.Add({{"status", S(status)}}).Set(static_cast<double>(n));
}
void ObserveSourceIntegration(Seconds took) { F().integration_0.Observe(took.count()); }
void CountKnowledgeRequest(std::string_view type, std::string_view outcome) {
  F().knowledge_requests.Add({{"type", S(type)}, {"outcome", S(outcome)}}).Increment();
}
void SetRequestQueueDepth(std::int64_t n) { F().queue_depth_0.Set(static_cast<double>(n)); }
// The gauge holds a double; the cast back returns the count exactly for any value up to 2^53.
std::int64_t RequestQueueDepth() { return static_cast<std::int64_t>(F().queue_depth_0.Value()); }

void CountModelCall(std::string_view client, std::string_view outcome) {
  F().model_calls.Add({{"client", S(client)}, {"outcome", S(outcome)}}).Increment();
}
void CountModelTokens(std::string_view client, std::int64_t prompt, std::int64_t completion) {
  // Zero and negative counts are skipped, so a kind's series appears only once it has a positive
  // count: prompt 120 with completion 0 adds 120 to kind=prompt and leaves kind=completion
  // uncreated.
  if (prompt > 0) F().model_tokens.Add({{"client", S(client)}, {"kind", "prompt"}}).Increment(static_cast<double>(prompt));
  if (completion > 0) {
    F().model_tokens.Add({{"client", S(client)}, {"kind", "completion"}}).Increment(static_cast<double>(completion));
  }
}
void CountEmbeddingCall(std::string_view outcome) { F().embedding_calls.Add({{"outcome", S(outcome)}}).Increment(); }

}  // namespace metrics
