/*
 * Checks that the metrics module takes updates from several threads at once and that Serialize
 * returns them as text lines, one per series with labels in braces, plus "# TYPE" lines. Each
 * series without labels is already present at zero before anything is recorded. A labelled series
 * appears only once some value has been counted for its label set.
 */
#include "metrics/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, RecordedFromManyThreadsAndSerialized) {
  const std::string before = Serialize();
  // Every series without labels is there before anything is recorded.
  for (const char* line : {"vela_hub_connected 0", "vela_chat_messages_total 0", "vela_reply_seconds_count 0",
                           "vela_source_integration_seconds_count 0", "vela_knowledge_request_queue_depth 0"}) {
    EXPECT_NE(before.find(line), std::string::npos) << line << "\n" << before;
  }
  SetHubConnected(true);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        ObserveReply("finished", 300ms);
        CountModelTokens("chat", 2, 0);
        CountKnowledgeRequest("search", "ok");
      }
    });
  }
  // Destroying each jthread joins it, so clearing the vector waits for all four workers before any
  // total is read.
  threads.clear();
  SetSources("failed", 3);
  SetRequestQueueDepth(7);
  EXPECT_TRUE(HubConnected());
  EXPECT_EQ(RequestQueueDepth(), 7);
  const std::string text = Serialize();
  // 4 threads × 100 iterations give 400 replies and 400 knowledge requests, and 400 × 2 prompt
  // tokens give 800. A 300ms reply lands in the le="0.5" bucket, so that bucket also reads 400.
  for (const char* line :
       {"vela_replies_total{outcome=\"finished\"} 400", "vela_model_tokens_total{client=\"chat\",kind=\"prompt\"} 800",
        "vela_reply_seconds_bucket{le=\"0.5\"} 400", "vela_reply_seconds_count 400", "# TYPE vela_hub_connected gauge",
        "vela_hub_connected 1", "vela_knowledge_requests_total{outcome=\"ok\",type=\"search\"} 400",
        "vela_knowledge_sources{status=\"failed\"} 3"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // No completion tokens were counted, so that series does not exist.
  EXPECT_EQ(text.find("kind=\"completion\""), std::string::npos);
}

}  // namespace
}  // namespace metrics
