#include "email/email.hpp"
#include "email/outbox.hpp"
#include "foodbankClient/signup.hpp"
#include "platform/log/log.hpp"
#include "platform/mailbox/mailbox.hpp"
#include "ratelimiter/ratelimiter.hpp"
#include "redis/redis.hpp"

namespace foodbankClient {
namespace log = platform::log;
namespace http = platform::http;
using platform::Error;

namespace {

void logGateFailure(const ratelimiter::ClientCheck& failed, std::string_view) {
  if (failed.outcome == ratelimiter::ClientCheck::Outcome::lookupFailed)
    log::printf("Error getting rate limiter. Error {}\n", failed.error);
  else
    log::printf("Error sending request to ratelimiter. Error {}\n", failed.error);
}

constexpr ratelimiter::GateWords kGateWords{{}, logGateFailure};

}  // namespace

// The awaited value is named first: GCC 12 mishandles conditions around co_await.
boost::asio::awaitable<void> HandleForgotRatelimiting_HTTP(http::Exchange& x) {
  bool allowed = co_await ratelimiter::PassClientAddress(x, "forgotEndpoints", FORGOT_REQUESTS_PER_SECOND,
                                                         FORGOT_BUCKET_SIZE, kGateWords);
  if (allowed) co_await x.next();
}

namespace {

// The account of an address, looked up by email only (the user name bound as NULL, so an account with an
// empty user name never matches). Answers and gives nothing when there is none or the lookup failed.
boost::asio::awaitable<std::optional<FoodbankClient>> accountForMail(http::Exchange& x) {
  auto [request, bindErr] = bindEmailVerificationObject(x.body());
  if (bindErr) {
    log::printf("Error parsing email verificaiton json. Error {}\n", bindErr);
    x.status(400);
    co_return std::nullopt;
  }
  std::optional<std::string> noUsername;
  auto [client, err] = co_await GetClientByUsernameOrEmail(x.ctx, noUsername, request.Email);
  if (err.is(platform::mysql::errc::no_rows)) {
    log::printf("Email not valid\n");
    x.status(204);
    co_return std::nullopt;
  }
  if (err) {
    log::printf("Error getting client by username. Error {}\n", err);
    x.status(500);
    co_return std::nullopt;
  }
  co_return client;
}

}  // namespace

// Both mail routes answer once the address has been looked up (and, for a password, the token stored) and
// leave the mail to the outbox: a send takes a relay's round trips, and an answer that waited for it would
// tell by its time alone which addresses have an account. A mail that fails later is logged there.
boost::asio::awaitable<void> HandleForgotUsername(http::Exchange& x) {
  auto client = co_await accountForMail(x);
  if (!client) co_return;
  auto [address, parseErr] = platform::mailbox::Parse(client->Email);
  if (parseErr) {  // nothing can be sent, and the answer must not say so
    log::printf("Error sending forgot username email. Error {}\n", parseErr);
    x.status(204);
    co_return;
  }
  email::Outgoing mail;
  mail.send = [address = std::move(address), account = *client](const platform::Context& ctx) {
    return email::SendForgotUsernameEmail(ctx, address, account);
  };
  mail.failed = [](const Error& err) { log::printf("Error sending forgot username email. Error {}\n", err); };
  email::outbox().post(std::move(mail));
  x.status(204);
}

boost::asio::awaitable<void> HandleForgotPassword(http::Exchange& x) {
  // Without the site's address no usable link can be made; say so before anything is looked up, so the
  // answer does not depend on whether the address has an account.
  auto [siteURL, siteErr] = clientSiteURL();
  if (siteErr) {
    log::printf("Cannot send password reset links: {}\n", siteErr);
    x.status(500);
    co_return;
  }
  auto client = co_await accountForMail(x);
  if (!client) co_return;
  auto [token, err] = co_await client->CreatePasswordResetToken(x.ctx);
  if (err) {
    log::printf("Error creating email reset token. Error {}\n", err);
    x.status(500);
    co_return;
  }
  // The link goes to the address the account has on file: the request's text may be a look-alike that
  // the database's collation takes as equal. A failed send leaves the token valid.
  auto [address, parseErr] = platform::mailbox::Parse(client->Email);
  if (parseErr) {  // nothing can be sent, and the answer must not say so
    log::printf("Error sending reset password email. Error {}\n", parseErr);
    x.status(204);
    co_return;
  }
  email::Outgoing mail;
  mail.send = [address = std::move(address), link = siteURL + "/reset/password?key=" + token](
                  const platform::Context& ctx) { return email::SendResetPasswordEmail(ctx, address, link); };
  mail.failed = [](const Error& sendErr) {
    log::printf("Error sending reset password email. Error {}\n", sendErr);
  };
  email::outbox().post(std::move(mail));
  x.status(204);
}

boost::asio::awaitable<void> HandleResetPassword(http::Exchange& x) {
  auto [request, bindErr] = bindPasswordResetRequest(x.body());
  if (bindErr) {
    log::printf("Error parsing reset request. Error {}\n", bindErr);
    x.status(400);
    co_return;
  }
  if (!request.IsPasswordValid()) {
    x.status(400);
    co_return;
  }
  auto [clientID, claimErr] = co_await ClaimPasswordResetToken(x.ctx, request.Token);
  if (redis::IsNil(claimErr)) {
    x.status(403);
    co_return;
  }
  if (claimErr) {
    log::printf("Error claiming password reset token. Error {}\n", claimErr);
    x.status(500);
    co_return;
  }
  auto [client, err] = co_await GetClientByID(x.ctx, clientID);
  if (err) {
    log::printf("Error getting client by id. Error {}\n", err);
    x.status(500);
    co_return;
  }
  if (Error resetErr = co_await client.ResetPassword(x.ctx, request.Password)) {
    log::printf("Error resetting password. Error {}\n", resetErr);
    x.status(500);
    co_return;
  }
  if (Error attemptsErr = co_await ResetLoginAttempts(x.ctx, client.Username))
    log::printf("Error resetting login attempts. Error {}\n", attemptsErr);
  // A reset is what a member does who fears someone else has the password: whoever signed in with it is
  // signed out. Should that fail, the member is told so (a new reset mail ends the sessions then).
  if (Error endErr = co_await EndClientSessions(x.ctx, client.ID)) {
    log::printf("Error ending sessions of client {}. Error {}\n", client.ID, endErr);
    x.status(500);
    co_return;
  }
  x.status(204);
}

}  // namespace foodbankClient
