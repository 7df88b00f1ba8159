// Signup with a signup token and an emailed code, and recovery of a forgotten user name or password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "family/family.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"

namespace foodbankClient {

// --- signup

struct SignupDetails {
  std::string LastName;  // "last_name", left out when empty
  std::string FoodbankName;
  std::string toJSON() const;
};

// The body of the verification check and of both mail routes of recovery.
struct EmailVerificationObject {
  std::string Email;
  std::string Code;
};
platform::Result<EmailVerificationObject> bindEmailVerificationObject(std::string_view body);

// The signup body: a FoodbankClient read from JSON by its keys ("first_name", "user_name", "email", ...).
platform::Result<FoodbankClient> bindFoodbankClient(std::string_view body);

// A code was sent to the address less than a minute ago. Matched by kind, whatever its fields.
struct ErrEmailVerificationInProgress : platform::ErrorDetail {
  std::string Token;
  std::string Email;
};
platform::Error emailVerificationInProgress(std::string token, std::string email);
bool IsEmailVerificationInProgress(const platform::Error& err);

std::string signupTokenKey(std::string_view token);
// The code and its wrong-guess count share the address as their {hash tag}: one cluster slot, so a guess is
// compared and counted in one script.
std::string emailVerificationKey(std::string_view address);
std::string emailVerificationAttemptsKey(std::string_view address);
std::string emailVerificationReverseKey(std::string_view address);

// The household the signup token names, with its members.
boost::asio::awaitable<platform::Result<family::Family>> ValidateClientSignupToken(
    const platform::Context& ctx, std::string token);
// The resend lock of the address as stored ("redis: nil" when there is none).
boost::asio::awaitable<platform::Result<std::string>> CheckIfTokenExistsForEmail(const platform::Context& ctx,
                                                                                 std::string address);
// Six digits, uniform over 000000..999999, from the secure random source.
platform::Result<std::string> newEmailVerificationCode();
// SHA-256 of address, a zero byte and code, as lower-case hex: the only form in which a code is kept.
std::string hashVerificationCode(std::string_view address, std::string_view code);
// A new code for the address (replacing the previous one), at most one a minute.
boost::asio::awaitable<platform::Result<std::string>> CreateAndSaveEmailVerificationToken(
    const platform::Context& ctx, std::string address);
bool isFullVerificationCode(std::string_view code);
// Whether the code is the address's current one. The comparison, the count of wrong guesses and the
// deletion of the code at the fifth are one atomic step, so guesses sent at once cannot outrun the count.
boost::asio::awaitable<platform::Result<bool>> CheckEmailVerificationCode(const platform::Context& ctx,
                                                                          std::string address,
                                                                          std::string code);

// A JSON string value (as Redis keeps texts).
boost::json::value jsonString(std::string_view s);

// Whether a user name may be taken. One with "@" could read as another member's email at login.
bool isUsernameAllowed(std::string_view username);

// A first name as signup compares it: Unicode lower case, then surrounding white space trimmed.
std::string cleanFirstName(std::string_view name);

boost::asio::awaitable<void> HandleGetSignupDetailsForToken_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleCheckUsername_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleSendEmailVerification_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleEmailVerification_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleClientSignup_HTTP(platform::http::Exchange& x);

// --- recovery

inline constexpr double FORGOT_BUCKET_SIZE = 10;
inline constexpr double FORGOT_REQUESTS_PER_SECOND = 0.004;

// The password rule of resets and of signup: more than 6 bytes, with an ASCII capital, an ASCII small
// letter and an ASCII digit.
bool IsPasswordValid(std::string_view password);

struct PasswordResetRequest {
  std::string Token;
  std::string Password;
  bool IsPasswordValid() const;  // the rule above
};
platform::Result<PasswordResetRequest> bindPasswordResetRequest(std::string_view body);

// SHA-256 of the token as lower-case hex: the only form in which a reset token is kept.
std::string hashResetToken(std::string_view token);
std::string passwordResetKey(std::string_view tokenHash);
std::string passwordResetByClientKey(int64_t clientID);

// The client whose reset token this is; the token is used up. "redis: nil" when there is no such token
// (never made, expired, replaced, or claimed by another request).
boost::asio::awaitable<platform::Result<int64_t>> ClaimPasswordResetToken(const platform::Context& ctx,
                                                                          std::string token);

// The public client site's base address from CLIENT_SITE_URL (trailing slashes dropped); an error while
// it is unset.
platform::Result<std::string> clientSiteURL();

boost::asio::awaitable<void> HandleForgotRatelimiting_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleForgotUsername(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleForgotPassword(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleResetPassword(platform::http::Exchange& x);

}  // namespace foodbankClient
