// The guest configuration cache: fresh entries only, and a bound on how many food banks it holds.
#include <gtest/gtest.h>

#include "public/public.hpp"

namespace {
using public_::GuestConfig;
using public_::GuestConfigCache;
using namespace std::chrono_literals;

std::shared_ptr<const GuestConfig> config(const std::string& answer) {
  return std::make_shared<const GuestConfig>(GuestConfig{{}, "", answer});
}

std::string answerOf(const GuestConfigCache& cache, int64_t fbID, GuestConfigCache::Clock::time_point now) {
  auto c = cache.find(fbID, now);
  return c ? c->answer : "";
}

TEST(GuestConfigCache, ServedUntilItExpiresThenNotAgain) {
  GuestConfigCache cache(4);
  auto t0 = GuestConfigCache::Clock::now();
  cache.store(1, config("a"), t0 + 60s, t0);
  EXPECT_EQ(answerOf(cache, 1, t0 + 60s), "a");
  EXPECT_EQ(answerOf(cache, 1, t0 + 61s), "");
  cache.store(1, config("b"), t0 + 121s, t0 + 61s);  // a later fetch replaces it
  EXPECT_EQ(answerOf(cache, 1, t0 + 62s), "b");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(GuestConfigCache, AFullCacheDropsExpiredEntriesFirstThenTheOneClosestToExpiry) {
  GuestConfigCache cache(3);
  auto t0 = GuestConfigCache::Clock::now();
  cache.store(1, config("1"), t0 + 10s, t0);
  cache.store(2, config("2"), t0 + 100s, t0);
  cache.store(3, config("3"), t0 + 20s, t0);
  // at t0+30s entries 1 and 3 have expired: both go, the fresh one stays
  cache.store(4, config("4"), t0 + 90s, t0 + 30s);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(answerOf(cache, 2, t0 + 30s), "2");
  EXPECT_EQ(answerOf(cache, 4, t0 + 30s), "4");

  cache.store(5, config("5"), t0 + 95s, t0 + 35s);
  // full of fresh entries: the one closest to expiry (4) makes room
  cache.store(6, config("6"), t0 + 96s, t0 + 36s);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(answerOf(cache, 4, t0 + 36s), "");
  for (int64_t id : {2, 5, 6}) EXPECT_EQ(answerOf(cache, id, t0 + 36s), std::to_string(id));
  // replacing an entry of a full cache drops nothing else
  cache.store(2, config("2b"), t0 + 200s, t0 + 37s);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(answerOf(cache, 5, t0 + 37s), "5");
}

TEST(GuestConfigCache, TheServiceKeepsTenThousandFoodBanksAtMost) {
  // a flood of food bank IDs cannot grow the process's memory without bound
  const int64_t first = 1'000'000, count = 10'050;
  for (int64_t id = first; id < first + count; ++id) public_::cacheGuestConfig(id, {});
  int64_t kept = 0;
  for (int64_t id = first; id < first + count; ++id) kept += public_::cachedGuestConfig(id) != nullptr;
  EXPECT_EQ(kept, 10'000);
  EXPECT_TRUE(public_::cachedGuestConfig(first + count - 1));  // the newest is among them
}

}  // namespace
