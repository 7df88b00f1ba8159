// The online account of a food-bank client: the record, its database statements, sessions, the login
// gate and the online-orders gate, "me" and login.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"
#include "platform/mysql/mysql.hpp"

namespace foodbankClient {

struct FoodbankClient {
  int64_t ID = 0;
  std::string FirstName;
  std::string LastName;
  int64_t FamilyID = 0;
  std::string Username;
  std::string Email;
  bool EmailAlerts = false;
  std::string EmailVerificationCode;
  std::string PasswordHash;  // never written as JSON
  std::string Password;
  std::string Token;

  // The JSON object of the record: the hash never, "password" and "token" only when set.
  std::string toJSON() const;

  // The household's food bank, and its online-orders flag; in the transaction when one is given.
  boost::asio::awaitable<platform::Result<int64_t>> GetFoodbankID(
      const platform::Context& ctx, const platform::mysql::Tx* tx = nullptr) const;
  boost::asio::awaitable<platform::Result<bool>> CheckIfOnlineOrdersAreEnabled(
      const platform::Context& ctx, const platform::mysql::Tx* tx = nullptr) const;
  // Hashes the new password and stores it; opens its own transaction when none is given.
  boost::asio::awaitable<platform::Error> ResetPassword(const platform::Context& ctx, std::string newPassword,
                                                        const platform::mysql::Tx* tx = nullptr) const;
  // A new session for the client: the token, stored (hashed) in Redis for three hours and listed in the
  // client's session index.
  boost::asio::awaitable<platform::Result<std::string>> CreateAndRegisterNewSessionKey(
      const platform::Context& ctx) const;
  // Whether EmailVerificationCode is the current code of Email (signup).
  boost::asio::awaitable<platform::Result<bool>> VerifyClientEmail(const platform::Context& ctx) const;
  // A new password reset token, replacing the client's previous one (recovery).
  boost::asio::awaitable<platform::Result<std::string>> CreatePasswordResetToken(
      const platform::Context& ctx) const;
};

using ClientPtr = std::shared_ptr<const FoodbankClient>;

// Settings read once at start: clientServerURL, and whether it names a development site.
struct Settings {
  std::string serverURL;
  bool devEnv = false;
};
void init();
const Settings& settings();

// --- database (foodbankClient_DB)
boost::asio::awaitable<platform::Result<FoodbankClient>> GetClientByID(const platform::Context& ctx,
                                                                       int64_t id);
// The user name may be absent (bound as NULL) so that only the email can match.
boost::asio::awaitable<platform::Result<FoodbankClient>> GetClientByUsernameOrEmail(
    const platform::Context& ctx, std::optional<std::string> username, std::string email);
// Whether name equals the account's user name under the column's collation (true) or not, in which case a
// lookup by user name or email that found this account matched its email.
boost::asio::awaitable<platform::Result<bool>> LoginNameMatchesUsername_DB(const platform::Context& ctx,
                                                                           int64_t memberID,
                                                                           std::string name);
boost::asio::awaitable<platform::Result<bool>> CheckIfClientUsernameExists(const platform::Context& ctx,
                                                                           std::string username);
boost::asio::awaitable<platform::Error> CreateClient_DB(const platform::Context& ctx, int64_t memberID,
                                                        std::string username, std::string password,
                                                        const platform::mysql::Tx* tx = nullptr);
platform::Error processFoodbankClientRow(const platform::mysql::Row& row, FoodbankClient& out);

// --- sessions
// CLIENT_TOKEN_LENGTH secure random bytes as lower-case hex.
platform::Result<std::string> newClientToken();
// The Redis key of a session: the token is kept as its SHA-256, never in the clear.
std::string sessionKey(std::string_view token);
// The Redis key listing a client's sessions: a sorted set of their token hashes, each scored with the time
// its session ends (Unix milliseconds by Redis's clock). The key lasts as long as its last session.
std::string sessionIndexKey(int64_t clientID);
// Ends every session of the client (after a password reset): deletes each session the index lists, then
// those entries; a session opened meanwhile keeps its entry.
boost::asio::awaitable<platform::Error> EndClientSessions(const platform::Context& ctx, int64_t clientID);
boost::asio::awaitable<platform::Result<FoodbankClient>> LookupClientUsingToken(const platform::Context& ctx,
                                                                                std::string token);
// The client the login gate left on the request, or null.
ClientPtr GetClientFromRequest(const platform::http::Exchange& x);

// --- login (foodbankClient_HTTP)
struct Credentials {
  std::string name;
  std::string password;
};
// The name and password of a "Basic" Authorization header; nothing when it is no such header.
std::optional<Credentials> basicAuth(std::string_view header);
boost::asio::awaitable<platform::Result<bool>> IsClientLockedOut(const platform::Context& ctx,
                                                                 std::string name);
boost::asio::awaitable<platform::Error> RecordFailedClientLoginAttempt(const platform::Context& ctx,
                                                                       std::string name);
// Cuts the counter of the account's stored user name (as the account record holds it, the form a failed
// login also counts under) to one second; a counter kept under the email address is left alone.
boost::asio::awaitable<platform::Error> ResetLoginAttempts(const platform::Context& ctx,
                                                           std::string username);
std::string loginAttemptsKey(std::string_view name);

// The Set-Cookie value of a new session.
std::string sessionCookie(std::string_view token, const Settings& s);
// Whether a cookie Domain attribute may carry the value (a domain name or an IPv4 address).
bool validCookieDomain(std::string_view domain);

// --- middleware and handlers
boost::asio::awaitable<void> RequireClientLogin_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> RequireOnlineOrdersEnabled_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleClientMe_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> HandleClientLogin_HTTP(platform::http::Exchange& x);

}  // namespace foodbankClient
