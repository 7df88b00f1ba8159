#include "email/email.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"

namespace email {
namespace {
namespace log = platform::log;

// Lets the request through when the named limiter has room for the client's address.
boost::asio::awaitable<void> limitByClientAddress(platform::http::Exchange& x, std::string name,
                                                  double requestsPerSecond, double bucketSize) {
  auto check = co_await ratelimiter::CheckClientAddress(x, std::move(name), requestsPerSecond, bucketSize);
  switch (check.outcome) {
    case ratelimiter::ClientCheck::Outcome::allowed:
      co_await x.next();
      co_return;
    case ratelimiter::ClientCheck::Outcome::refused:
      x.status(429);
      co_return;
    case ratelimiter::ClientCheck::Outcome::lookupFailed:
      log::printf("Error getting rate limiter. Error {}\n", check.error);
      break;
    case ratelimiter::ClientCheck::Outcome::checkFailed:
      log::printf("Error checking request. Error {}\n", check.error);
      break;
  }
  x.status(500);
}

}  // namespace

boost::asio::awaitable<void> HandleRateLimitingUnAuthenticatedEmails_HTTP(platform::http::Exchange& x) {
  co_await limitByClientAddress(x, "UnathenticatedEmailRateLimiter", 0.05, 6);
}

boost::asio::awaitable<void> HandleRateLimitingEmailVerificationChecks_HTTP(platform::http::Exchange& x) {
  co_await limitByClientAddress(x, "emailVerifyCheck", 1.0 / 60, EMAIL_VERIFY_CHECK_BUCKET_SIZE);
}

}  // namespace email
