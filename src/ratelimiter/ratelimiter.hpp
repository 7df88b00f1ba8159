// Named leaky-bucket rate limiters whose counts live in Redis, so every instance counts against the same
// buckets. Bucket size and rate are read from Redis on every request (operators retune a limiter by
// writing them); the defaults given here only seed Redis when nothing is stored yet.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace ratelimiter {

inline constexpr double DEFAULT_RATE_LIMIT = 20;          // bucket size of "global"
inline constexpr double DEFAULT_REQUESTS_PER_SECOND = 2;  // rate of "global"

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Counts one request of key and decides on it. Redis failures are folded into the decision.
  virtual boost::asio::awaitable<platform::Result<bool>> HandleRequest(const platform::Context& ctx,
                                                                       std::string key) = 0;
};

using Limiter = std::shared_ptr<RateLimiter>;

// The registered limiter of that name, made (and its settings seeded) on first use. A limiter whose
// settings could not be read comes back with the error and is not registered.
boost::asio::awaitable<std::pair<Limiter, platform::Error>> GetRateLimiter(const platform::Context& ctx,
                                                                           std::string name,
                                                                           double defaultRequestPerSecond,
                                                                           double defaultBucketSize);
// The limiter "global" (2 per second, bucket of 20).
boost::asio::awaitable<Limiter> GetGlobalRateLimiter(const platform::Context& ctx);

// For tests: a limiter outside the registry with its own clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
boost::asio::awaitable<std::pair<Limiter, platform::Error>> createRateLimiter(const platform::Context& ctx,
                                                                              std::string name,
                                                                              double defaultRequestPerSecond,
                                                                              double defaultBucketSize,
                                                                              Clock clock = {});
// Forgets every registered limiter (tests only).
void resetRegistryForTesting();
// How many keys a limiter holds in this process (tests only).
size_t localKeyCount(const RateLimiter& limiter);

}  // namespace ratelimiter
