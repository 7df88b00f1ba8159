#include "ratelimiter/ratelimiter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/crypto/crypto.hpp"
#include "platform/http/exchange.hpp"
#include "platform/log/log.hpp"
#include "platform/redis/client.hpp"
#include "redis/redis.hpp"

namespace ratelimiter {
namespace asio = boost::asio;
namespace log = platform::log;
using platform::Error;
using platform::redis::Command;
using platform::redis::Reply;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr auto kCountExpiry = std::chrono::seconds(300);
constexpr auto kLeakEvery = std::chrono::seconds(2);
constexpr auto kIdleEntry = std::chrono::minutes(10);
// How long a request waits for another request of its key to finish leaking before it decides without.
constexpr auto kLeakTurnWait = std::chrono::seconds(3);

// Shortest text that reads back to the same value, never with an exponent (20, 2, 0.004).
std::string formatReal(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

platform::Result<double> parseReal(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
    return {0, Error::fromText(fmt::format("parsing {:?}: not a number", text))};
  return {v, {}};
}

// The error a reply stands for, if any; a missing key is the not-found result.
Error replyError(const Reply& r) {
  if (r.type == Reply::Type::Error) return Error(platform::redis::Errc::server, r.str);
  if (r.type == Reply::Type::Nil) return platform::redis::nilError();
  return {};
}

struct Details {
  bool limitFound = false;
  bool rateFound = false;
  double limit = DEFAULT_RATE_LIMIT;
  double rate = DEFAULT_REQUESTS_PER_SECOND;
};

// Bucket size and rate from the replies of their two GETs; a missing value is replaced by the package
// default (not by the limiter's own defaults), a value that is no number is an error.
platform::Result<Details> readDetails(const Reply& limit, const Reply& rate) {
  Details d;
  auto one = [](const Reply& r, bool& found, double& value, std::string_view warning,
                double fallback) -> Error {
    if (r.type == Reply::Type::Nil) {
      log::printf("{}{}\n", warning, formatReal(fallback));
      value = fallback;
      return {};
    }
    if (auto err = replyError(r)) return err;
    auto [v, err] = parseReal(r.str);
    if (err) return err;
    found = true;
    value = v;
    return {};
  };
  if (auto err = one(limit, d.limitFound, d.limit, "Warning default value used for rate limit. Value ",
                     DEFAULT_RATE_LIMIT))
    return {d, err};
  if (auto err = one(rate, d.rateFound, d.rate, "Warning default value used for requests per second . Value ",
                     DEFAULT_REQUESTS_PER_SECOND))
    return {d, err};
  return {d, {}};
}

std::string limitKey(const std::string& name) {
  return "foodbank:client:ratelimiter:limit:" + name;
}
std::string rateKey(const std::string& name) {
  return "foodbank:client:ratelimiter:requestsPerSecond:" + name;
}

// A request waiting for its key's leak turn. Its timer lives on the request's own executor and is only
// touched under m, so the wake-up cannot slip in between the check and the wait.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex m;
  asio::steady_timer timer;
  bool woken = false;
};

struct RateLimitedKey {
  std::string redisKey;
  std::string leakTimeKey;
  std::string leakLockKey;
  // guarded by the limiter's mutex
  SystemClock::time_point localLeak;
  // When another instance last held the leak lock: this one leaves the key alone for the next 2 s.
  SystemClock::time_point lockLost;
  SystemClock::time_point lastUsed;
  int64_t retryAfter = 0;  // seconds, as the last refusal left the bucket
  bool leaking = false;
  std::vector<std::shared_ptr<Waiter>> waiting;  // requests waiting for this key's leak to end
};

// What a leak attempt came to.
struct LeakOutcome {
  double count = 0;
  Error err;
  bool lockLost = false;  // another instance holds the leak lock: a normal outcome
};

class AsyncRateLimiter : public RateLimiter {
 public:
  AsyncRateLimiter(std::string name, Clock clock)
      : name_(std::move(name)),
        limitKey_(limitKey(name_)),
        rateKey_(rateKey(name_)),
        clock_(std::move(clock)) {}

  asio::awaitable<platform::Result<bool>> HandleRequest(const platform::Context& ctx,
                                                        std::string key) override {
    auto entry = entryFor(bucketKey(key));
    co_return co_await processRequest(ctx, entry);
  }

  int64_t retryAfter(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second->retryAfter;
  }

  size_t keyCount() {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<RateLimitedKey> entryFor(const std::string& key) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      if (keys_.size() >= sweepAt_ || now - lastSweep_ > kIdleEntry / 2) sweepIdle(now);
      auto entry = std::make_shared<RateLimitedKey>();
      entry->redisKey = fmt::format("foodbank:client:ratelimiter:{}:{}", name_, key);
      entry->leakTimeKey = fmt::format("foodbank:client:ratelimiter:lastLeal:{}:{}", name_, key);
      entry->leakLockKey = fmt::format("foodbank:client:ratelimiter:lock:{}:{}", name_, key);
      entry->localLeak = now;
      it = keys_.emplace(key, std::move(entry)).first;
    }
    it->second->lastUsed = now;
    return it->second;
  }

  // Drops entries nobody used for a while, so a flood of addresses cannot grow the table without end
  // (recreating one later only restarts its local leak time).
  void sweepIdle(SystemClock::time_point now) {
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (!it->second->leaking && now - it->second->lastUsed > kIdleEntry) {
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
    sweepAt_ = std::max<size_t>(1024, 2 * keys_.size());
    lastSweep_ = now;
  }

  asio::awaitable<platform::Result<bool>> processRequest(const platform::Context& ctx,
                                                         std::shared_ptr<RateLimitedKey> entry) {
    auto [client, clientErr] = redis::GetRedis(co_await asio::this_coro::executor);
    if (clientErr) {
      log::printf("Error incrementing request count, allowing request. Error {}\n", clientErr);
      co_return platform::Result<bool>{true, {}};
    }
    // The count, its expiry and both settings in one round trip.
    std::vector<Command> cmds;
    cmds.reserve(4);
    cmds.emplace_back("INCRBYFLOAT", entry->redisKey, "1");
    cmds.emplace_back("EXPIRE", entry->redisKey, static_cast<int64_t>(kCountExpiry.count()));
    cmds.emplace_back("GET", limitKey_);
    cmds.emplace_back("GET", rateKey_);
    auto [replies, err] = co_await client->pipeline(ctx, std::move(cmds));
    double count = 0;
    if (!err) err = replyError(replies[0]);
    if (!err) {
      auto parsed = parseReal(replies[0].str);
      count = parsed.value;
      err = parsed.err;
    }
    if (err) {
      log::printf("Error incrementing request count, allowing request. Error {}\n", err);
      co_return platform::Result<bool>{true, {}};
    }
    auto [details, detailsErr] = readDetails(replies[2], replies[3]);
    if (detailsErr) {
      log::printf("Error getting rate limiting details. Error {}\n", detailsErr);
      co_return platform::Result<bool>{false, {}};
    }

    if (dueForLeak(*entry) && co_await takeLeakTurn(entry)) {
      LeakTurn turn{this, entry};
      // The request that had the turn before may just have leaked this key.
      if (dueForLeak(*entry)) {
        LeakOutcome leaked = co_await leak(ctx, *client, *entry, details.rate);
        if (leaked.lockLost) {
          // Another instance is leaking the shared count (the shared last-leak time keeps the drained
          // amount right); trying again on every request would only cost a round trip each.
          std::lock_guard lock(mutex_);
          entry->lockLost = clock_();
        } else if (leaked.err) {
          log::printf("Error leaking bucket. Error {}\n", leaked.err);
        } else {
          count = leaked.count;
        }
      }
    }
    bool allowed = count <= details.limit;
    if (!allowed) noteRefusal(*entry, count, details);
    co_return platform::Result<bool>{allowed, {}};
  }

  // The whole seconds until one more request fits: the drain at the limiter's rate down to one below the
  // bucket size, and no sooner than this process's next leak of the key. A count left alone expires.
  void noteRefusal(RateLimitedKey& entry, double count, const Details& details) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    double seconds = static_cast<double>(kCountExpiry.count());
    if (details.rate > 0) seconds = std::min(seconds, (count - details.limit + 1) / details.rate);
    auto nextLeak = std::max(entry.localLeak, entry.lockLost) + kLeakEvery + std::chrono::milliseconds(1);
    seconds = std::max(seconds, std::chrono::duration<double>(nextLeak - now).count());
    seconds = std::clamp(std::ceil(seconds), 1.0, static_cast<double>(kCountExpiry.count()));
    entry.retryAfter = static_cast<int64_t>(seconds);
  }

  bool dueForLeak(const RateLimitedKey& entry) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    return now - entry.localLeak > kLeakEvery && now - entry.lockLost > kLeakEvery;
  }

  // Two leaks of one key never run together in this process; requests of other keys never wait here. A
  // waiter is woken on its own executor and waits at most kLeakTurnWait in all; false when it gave up.
  asio::awaitable<bool> takeLeakTurn(std::shared_ptr<RateLimitedKey> entry) {
    auto executor = co_await asio::this_coro::executor;
    auto until = std::chrono::steady_clock::now() + kLeakTurnWait;
    for (;;) {
      auto waiter = std::make_shared<Waiter>(executor);
      waiter->timer.expires_at(until);
      bool taken = false, givenUp = false;
      {
        std::lock_guard lock(mutex_);
        if (!entry->leaking) {
          entry->leaking = true;
          taken = true;
        } else if (std::chrono::steady_clock::now() >= until) {
          givenUp = true;
        } else {
          entry->waiting.push_back(waiter);
        }
      }
      if (taken) co_return true;
      if (givenUp) co_return false;
      auto initiation = [waiter](auto handler) {
        std::lock_guard lock(waiter->m);
        if (waiter->woken) {
          auto ex = asio::get_associated_executor(handler, waiter->timer.get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
          return;
        }
        waiter->timer.async_wait(std::move(handler));
      };
      const auto token = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(token)&, void(boost::system::error_code)>(initiation, token);
    }
  }

  struct LeakTurn {
    AsyncRateLimiter* limiter;
    std::shared_ptr<RateLimitedKey> entry;
    ~LeakTurn() {
      std::vector<std::shared_ptr<Waiter>> waiting;
      {
        std::lock_guard lock(limiter->mutex_);
        entry->leaking = false;
        waiting.swap(entry->waiting);
      }
      // Each waiter's timer is only touched on its own executor, under its own lock.
      for (auto& w : waiting) {
        asio::post(w->timer.get_executor(), [w] {
          std::lock_guard lock(w->m);
          w->woken = true;
          w->timer.cancel();
        });
      }
    }
  };

  asio::awaitable<LeakOutcome> leak(const platform::Context& ctx, platform::redis::Client& client,
                                    RateLimitedKey& entry, double rate) {
    using R = LeakOutcome;
    auto [uuid, uuidErr] = platform::crypto::uuidV4();
    if (uuidErr) co_return R{0, uuidErr};
    // The lock, and the two values the leak reads, in one round trip.
    std::vector<Command> cmds;
    cmds.emplace_back("SET", entry.leakLockKey, uuid, "NX", "EX", int64_t{1});
    cmds.emplace_back("GET", entry.leakLockKey);
    cmds.emplace_back("GET", entry.leakTimeKey);
    cmds.emplace_back("GET", entry.redisKey);
    auto [replies, err] = co_await client.pipeline(ctx, std::move(cmds));
    if (err) co_return R{0, err};
    if (replies[0].type == Reply::Type::Error) co_return R{0, replyError(replies[0])};
    bool acquired = replies[0].type == Reply::Type::Status && replies[1].type == Reply::Type::Bulk &&
                    replies[1].str == uuid;
    if (!acquired)
      co_return R{0, Error::fromText("failed to get lock. Someone else is leaking this bucket"), true};

    const Reply& leakTime = replies[2];
    if (leakTime.type == Reply::Type::Error) co_return R{0, replyError(leakTime)};
    if (leakTime.type == Reply::Type::Bulk) {
      int64_t ms = 0;
      auto r = std::from_chars(leakTime.str.data(), leakTime.str.data() + leakTime.str.size(), ms);
      if (r.ec == std::errc() && r.ptr == leakTime.str.data() + leakTime.str.size() &&
          !leakTime.str.empty()) {
        std::lock_guard lock(mutex_);
        entry.localLeak = SystemClock::time_point(std::chrono::milliseconds(ms));
      } else {
        log::printf(
            "Failed to parse last leak time, using local leak time! Error parsing {:?}: not an integer\n",
            leakTime.str);
      }
    }
    if (auto countErr = replyError(replies[3])) co_return R{0, countErr};
    auto [count, parseErr] = parseReal(replies[3].str);
    if (parseErr) co_return R{0, parseErr};

    auto now = clock_();
    SystemClock::time_point since;
    {
      std::lock_guard lock(mutex_);
      since = entry.localLeak;
    }
    // A last-leak time ahead of this clock (another instance's clock runs ahead) drains nothing rather
    // than adding to the count.
    if (now < since) co_return R{count, {}};
    double amount = std::chrono::duration<double>(now - since).count() * rate;
    // Capped at the count: a count below zero (left by racing leaks) is raised back to zero here.
    if (amount > count) amount = count;
    if (amount == 0) co_return R{count, {}};

    auto [decremented, decErr] =
        co_await client.command(ctx, Command("INCRBYFLOAT", entry.redisKey, formatReal(-amount)));
    if (decErr) co_return R{0, decErr};
    if (auto e = replyError(decremented)) co_return R{0, e};
    auto [newCount, newErr] = parseReal(decremented.str);
    if (newErr) co_return R{0, newErr};

    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    (void)co_await client.command(
        ctx, Command("SET", entry.leakTimeKey, nowMs, "EX", static_cast<int64_t>(kCountExpiry.count())));
    {
      std::lock_guard lock(mutex_);
      entry.localLeak = now;
    }
    if (newCount < 0) {
      log::printf("Warning rate limiter key '{}' is less then 0. Value: {}\n", entry.redisKey,
                  formatReal(newCount));
      co_return R{0, {}};
    }
    co_return R{newCount, {}};
  }

  std::string name_;
  std::string limitKey_;
  std::string rateKey_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RateLimitedKey>> keys_;
  size_t sweepAt_ = 1024;  // a sweep when the table has grown this far, or every few minutes
  SystemClock::time_point lastSweep_ = clock_();
};

std::mutex registryMutex;
std::unordered_map<std::string, std::shared_ptr<AsyncRateLimiter>> savedRateLimiters;

}  // namespace

asio::awaitable<std::pair<Limiter, Error>> createRateLimiter(const platform::Context& ctx, std::string name,
                                                             double defaultRequestPerSecond,
                                                             double defaultBucketSize, Clock clock) {
  if (!clock) clock = [] { return SystemClock::now(); };
  auto limiter = std::make_shared<AsyncRateLimiter>(name, std::move(clock));
  auto [client, clientErr] = redis::GetRedis(co_await asio::this_coro::executor);
  if (clientErr) co_return std::pair<Limiter, Error>{limiter, clientErr};

  std::vector<Command> reads;
  reads.emplace_back("GET", limitKey(name));
  reads.emplace_back("GET", rateKey(name));
  auto [replies, err] = co_await client->pipeline(ctx, std::move(reads));
  if (err) co_return std::pair<Limiter, Error>{limiter, err};
  auto [details, detailsErr] = readDetails(replies[0], replies[1]);
  if (detailsErr) co_return std::pair<Limiter, Error>{limiter, detailsErr};

  if (!details.limitFound) {
    auto [reply, setErr] =
        co_await client->command(ctx, Command("SET", limitKey(name), formatReal(defaultBucketSize)));
    if (!setErr) setErr = reply.type == Reply::Type::Error ? replyError(reply) : Error{};
    if (setErr) log::printf("WARNING: Error setting rate limit in redis, using default. Error {}\n", setErr);
  }
  if (!details.rateFound) {
    auto [reply, setErr] =
        co_await client->command(ctx, Command("SET", rateKey(name), formatReal(defaultRequestPerSecond)));
    if (!setErr) setErr = reply.type == Reply::Type::Error ? replyError(reply) : Error{};
    if (setErr)
      log::printf("WARNING: Error setting requests per second in redis, using default. Error {}\n", setErr);
  }
  co_return std::pair<Limiter, Error>{limiter, Error{}};
}

asio::awaitable<std::pair<Limiter, Error>> GetRateLimiter(const platform::Context& ctx, std::string name,
                                                          double defaultRequestPerSecond,
                                                          double defaultBucketSize) {
  {
    std::lock_guard lock(registryMutex);
    if (auto it = savedRateLimiters.find(name); it != savedRateLimiters.end())
      co_return std::pair<Limiter, Error>{it->second, Error{}};
  }
  // Made without the registry lock held; when two tasks race, the first registered limiter wins.
  auto [limiter, err] = co_await createRateLimiter(ctx, name, defaultRequestPerSecond, defaultBucketSize);
  if (err) co_return std::pair<Limiter, Error>{limiter, err};
  std::lock_guard lock(registryMutex);
  auto [it, inserted] = savedRateLimiters.emplace(name, std::static_pointer_cast<AsyncRateLimiter>(limiter));
  co_return std::pair<Limiter, Error>{it->second, Error{}};
}

asio::awaitable<Limiter> GetGlobalRateLimiter(const platform::Context& ctx) {
  auto [limiter, err] =
      co_await GetRateLimiter(ctx, "global", DEFAULT_REQUESTS_PER_SECOND, DEFAULT_RATE_LIMIT);
  if (err) log::printf("Warning: Global rate limiter possibly broken! Error {}\n", err);
  co_return limiter;
}

std::string bucketKey(std::string_view key) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(std::string(key), ec);
  if (ec) return std::string(key);
  if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
  auto bytes = address.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

int64_t RetryAfterSeconds(const RateLimiter& limiter, std::string_view key) {
  auto* async = dynamic_cast<const AsyncRateLimiter*>(&limiter);
  if (async == nullptr) return 0;
  return const_cast<AsyncRateLimiter*>(async)->retryAfter(bucketKey(key));
}

void SetRetryAfter(platform::http::Exchange& x, const RateLimiter& limiter, std::string_view key) {
  x.setHeader("Retry-After", std::to_string(std::max<int64_t>(1, RetryAfterSeconds(limiter, key))));
}

namespace {

asio::awaitable<ClientCheck> checkClientAddress(platform::http::Exchange& x, std::string name,
                                                double defaultRequestPerSecond, double defaultBucketSize) {
  auto [limiter, err] =
      co_await GetRateLimiter(x.ctx, std::move(name), defaultRequestPerSecond, defaultBucketSize);
  if (err) co_return ClientCheck{ClientCheck::Outcome::lookupFailed, err};
  std::string key(x.clientIP());
  auto [allowed, checkErr] = co_await limiter->HandleRequest(x.ctx, key);
  if (checkErr) co_return ClientCheck{ClientCheck::Outcome::checkFailed, checkErr};
  if (!allowed) {
    SetRetryAfter(x, *limiter, key);
    co_return ClientCheck{ClientCheck::Outcome::refused, {}};
  }
  co_return ClientCheck{};
}

}  // namespace

asio::awaitable<bool> PassClientAddress(platform::http::Exchange& x, std::string name,
                                        double defaultRequestPerSecond, double defaultBucketSize,
                                        const GateWords& words) {
  ClientCheck check = co_await checkClientAddress(x, name, defaultRequestPerSecond, defaultBucketSize);
  switch (check.outcome) {
    case ClientCheck::Outcome::allowed:
      co_return true;
    case ClientCheck::Outcome::refused:
      if (words.refusalJSON.empty())
        x.status(429);
      else
        x.json(429, std::string(words.refusalJSON));
      co_return false;
    case ClientCheck::Outcome::lookupFailed:
    case ClientCheck::Outcome::checkFailed:
      words.logFailure(check, name);
      break;
  }
  x.status(500);
  co_return false;
}

void resetRegistryForTesting() {
  std::lock_guard lock(registryMutex);
  savedRateLimiters.clear();
}

size_t localKeyCount(const RateLimiter& limiter) {
  return const_cast<AsyncRateLimiter&>(dynamic_cast<const AsyncRateLimiter&>(limiter)).keyCount();
}

}  // namespace ratelimiter
