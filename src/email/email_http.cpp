#include "email/email.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"

namespace email {
namespace {
namespace log = platform::log;

// Lets the request through when the named limiter has room for the client's address.
boost::asio::awaitable<void> limitByClientAddress(platform::http::Exchange& x, std::string name,
                                                  double requestsPerSecond, double bucketSize) {
  auto [limiter, err] =
      co_await ratelimiter::GetRateLimiter(x.ctx, std::move(name), requestsPerSecond, bucketSize);
  if (err) {
    log::printf("Error getting rate limiter. Error {}\n", err);
    x.status(500);
    co_return;
  }
  auto [allowed, checkErr] = co_await limiter->HandleRequest(x.ctx, x.clientIP());
  if (checkErr) {
    log::printf("Error checking request. Error {}\n", checkErr);
    x.status(500);
    co_return;
  }
  if (!allowed) {
    x.status(429);
    co_return;
  }
  co_await x.next();
}

}  // namespace

boost::asio::awaitable<void> HandleRateLimitingUnAuthenticatedEmails_HTTP(platform::http::Exchange& x) {
  co_await limitByClientAddress(x, "UnathenticatedEmailRateLimiter", 0.05, 6);
}

boost::asio::awaitable<void> HandleRateLimitingEmailVerificationChecks_HTTP(platform::http::Exchange& x) {
  co_await limitByClientAddress(x, "emailVerifyCheck", 1.0 / 60, EMAIL_VERIFY_CHECK_BUCKET_SIZE);
}

}  // namespace email
