// Named leaky-bucket rate limiters whose counts live in Redis, so every instance counts against the same
// buckets. Bucket size and rate are read from Redis on every request (operators retune a limiter by
// writing them); the defaults given here only seed Redis when nothing is stored yet.
//
// Keys are client addresses or other texts. A key that is an IPv6 address counts for its whole /64
// network (one client usually holds all of it); IPv4 addresses and other keys count as they are.
//
// Refusing with 429, a gate calls SetRetryAfter(x, *limiter, key), key as given to HandleRequest; the
// named limiters in front of routes go through PassClientAddress, which does that for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace platform::http {
class Exchange;
}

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

// Sets Retry-After on x: the whole seconds (at least 1) until key's bucket, as its last refusal left it,
// has drained enough for one more request at the limiter's rate; a count left alone expires after 300 s,
// so never more than that.
void SetRetryAfter(platform::http::Exchange& x, const RateLimiter& limiter, std::string_view key);
// The same figure without the header (0 when key was never refused here).
int64_t RetryAfterSeconds(const RateLimiter& limiter, std::string_view key);
// The one gate of the named per-address limiters in front of routes: gets the limiter from the registry and
// asks it about the request's client address. True when the request may go on; otherwise the answer is
// given and false: 429 with Retry-After on a refusal (`words.refusalJSON` as its body, or none), or 500
// once `words.logFailure` has logged, in the area's own words, why the limiter could not be asked.
struct ClientCheck {
  enum class Outcome { allowed, refused, lookupFailed, checkFailed };
  Outcome outcome = Outcome::allowed;
  platform::Error error;  // the cause of lookupFailed and checkFailed
};
struct GateWords {
  std::string_view refusalJSON;
  void (*logFailure)(const ClientCheck& failed, std::string_view limiter);
};
boost::asio::awaitable<bool> PassClientAddress(platform::http::Exchange& x, std::string name,
                                               double defaultRequestPerSecond, double defaultBucketSize,
                                               const GateWords& words);

// The key a limiter counts under: an IPv6 address becomes its /64 network ("2001:db8:1:2::/64"), an
// IPv4-mapped IPv6 address its IPv4 text; anything else is kept.
std::string bucketKey(std::string_view key);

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
