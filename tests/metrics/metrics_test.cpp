#include "metrics/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(Metrics, NamedMetricsAreSharedAndSerialized) {
  HubConnected().Set(1);
  // The same labels give the same series, from any thread.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        Replies("finished").Increment();
        ModelTokens("chat", "prompt").Increment(2);
        ReplySeconds().Observe(0.3);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(Replies("finished").Value(), 400);
  EXPECT_EQ(&Replies("finished"), &Replies("finished"));
  const std::string text = Serialize();
  for (const char* line : {"vela_replies_total{outcome=\"finished\"} 400", "vela_model_tokens_total{client=\"chat\",kind=\"prompt\"} 800",
                           "vela_reply_seconds_bucket{le=\"0.5\"} 400", "vela_reply_seconds_count 400",
                           "# TYPE vela_hub_connected gauge"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace metrics
