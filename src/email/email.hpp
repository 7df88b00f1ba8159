// Outgoing mail of the service: the verification code, the forgotten user name and the password reset
// link, rendered from templates compiled into the binary and sent through one SMTP relay, one connection
// per message. Also the two limiters in front of the verification-mail routes.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "foodbankClient/foodbankClient.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"
#include "platform/mailbox/mailbox.hpp"

namespace email {

inline constexpr double EMAIL_VERIFY_CHECK_BUCKET_SIZE = 60;

// Prepares the relay settings and the templates on a task of io, beside the server. A missing or
// malformed port or a broken template set ends the process (status 1) once the line is written.
void InitEmail(boost::asio::io_context& io);

// Each mail goes to `to.address` alone, in the envelope and in the To header: the parsed address that was
// checked, never text read again from a request. The display name is not used.
boost::asio::awaitable<platform::Error> SendVerificationEmail(const platform::Context& ctx,
                                                              platform::mailbox::Mailbox to,
                                                              std::string code);
boost::asio::awaitable<platform::Error> SendForgotUsernameEmail(const platform::Context& ctx,
                                                                platform::mailbox::Mailbox to,
                                                                foodbankClient::FoodbankClient client);
boost::asio::awaitable<platform::Error> SendResetPasswordEmail(const platform::Context& ctx,
                                                               platform::mailbox::Mailbox to,
                                                               std::string resetLink);

// Middleware: "UnathenticatedEmailRateLimiter" on GET /api/verifyEmail and "emailVerifyCheck" on
// PUT /api/verifyEmail, both keyed by the client address.
boost::asio::awaitable<void> HandleRateLimitingUnAuthenticatedEmails_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleRateLimitingEmailVerificationChecks_HTTP(platform::http::Exchange& x);

}  // namespace email
