#include "hub/bounded_map.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

using namespace std::chrono_literals;

TEST(BoundedMap, ForgetsTheLeastRecentlySetAndTheExpired) {
  BoundedMap<int> m(3);
  auto t0 = BoundedMap<int>::Clock::now();
  m.Set("a", 1, t0);
  m.Set("b", 2, t0 + 1s);
  m.Set("c", 3, t0 + 2s);
  m.Set("a", 10, t0 + 3s);  // refreshed: "b" is now the oldest
  m.Set("d", 4, t0 + 4s);
  EXPECT_EQ(m.Find("b"), nullptr);
  ASSERT_NE(m.Find("a"), nullptr);
  EXPECT_EQ(*m.Find("a"), 10);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.TakeEvicted(), 1u);
  EXPECT_EQ(m.TakeEvicted(), 0u);

  EXPECT_EQ(m.Expire(t0 + 3s), 1u);  // "c"
  EXPECT_EQ(m.Find("c"), nullptr);
  EXPECT_TRUE(m.Erase("a"));
  EXPECT_FALSE(m.Erase("a"));
  EXPECT_EQ(m.Expire(t0 + 10s), 1u);  // "d"
  EXPECT_EQ(m.size(), 0u);
  m.Set("e", 5, t0);
  EXPECT_EQ(*m.Find("e"), 5);
}

}  // namespace
}  // namespace hub
