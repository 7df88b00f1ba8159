#include "email/email.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"

namespace email {
namespace {
namespace log = platform::log;

void logGateFailure(const ratelimiter::ClientCheck& failed, std::string_view) {
  if (failed.outcome == ratelimiter::ClientCheck::Outcome::lookupFailed)
    log::printf("Error getting rate limiter. Error {}\n", failed.error);
  else
    log::printf("Error checking request. Error {}\n", failed.error);
}

constexpr ratelimiter::GateWords kGateWords{{}, logGateFailure};

// Lets the request through when the named limiter has room for the client's address. The awaited value is
// named first: GCC 12 mishandles conditions around co_await.
boost::asio::awaitable<void> limitByClientAddress(platform::http::Exchange& x, std::string name,
                                                  double requestsPerSecond, double bucketSize) {
  bool allowed =
      co_await ratelimiter::PassClientAddress(x, std::move(name), requestsPerSecond, bucketSize, kGateWords);
  if (allowed) co_await x.next();
}

}  // namespace

boost::asio::awaitable<void> HandleRateLimitingUnAuthenticatedEmails_HTTP(platform::http::Exchange& x) {
  co_await limitByClientAddress(x, "UnathenticatedEmailRateLimiter", 0.05, 6);
}

boost::asio::awaitable<void> HandleRateLimitingEmailVerificationChecks_HTTP(platform::http::Exchange& x) {
  co_await limitByClientAddress(x, "emailVerifyCheck", 1.0 / 60, EMAIL_VERIFY_CHECK_BUCKET_SIZE);
}

}  // namespace email
