/*
 * Signs foodbank clients in with HTTP Basic credentials and guards later routes by the session
 * token they receive. A login passes the lockout check in Redis, the account lookup and the bcrypt
 * comparison in that order, and the token is made only after all three. Failed tries are counted
 * per name under the same Redis key that the lockout check reads and ResetLoginAttempts lets
 * expire. RequireClientLogin_HTTP turns a token back into a client and leaves it in the exchange,
 * so it has to run before the handlers that call GetClientFromRequest.
 */
#include <boost/asio/this_coro.hpp>

#include "foodbankClient/foodbankClient.hpp"
#include "larderlyGlobal/genericHelpers.hpp"
#include "larderlyGlobal/httpHelpers.hpp"
#include "platform/core/blocking.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/ip.hpp"
#include "platform/log/log.hpp"
#include "redis/redis.hpp"

namespace foodbankClient {
namespace log = platform::log;
namespace http = platform::http;
using platform::Context;
using platform::Error;
using platform::Result;

// Gives nothing for another scheme, for base64 that does not decode and for a text without a
// colon. The split is at the first colon, so a password may hold colons but a name cannot:
// "ann:a:b" gives the name "ann" and the password "a:b". An empty name or password is passed on as
// it is.
std::optional<Credentials> basicAuth(std::string_view header) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // HTTP scheme names are case-insensitive. The casts are needed because std::tolower is
    // undefined for the negative values that a plain char above 127 can have.
    if (std::tolower(static_cast<unsigned char>(header[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  }
  auto decoded = platform::crypto::base64Decode(header.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

namespace {

constexpr std::string_view kTokenName = "larderlyClientToken";

// An unknown name is compared against this hash (cost 10, of random bytes that were thrown away), so that
// it costs the same bcrypt work as a known one and the answer's timing does not tell which names exist.
constexpr std::string_view kUnknownNameHash = "$2a$10$1SfmzHU5aRFkymeJXi5hgOzYxebh.U2j4XXfZ7JMaQlpYTg1p0Qym";

// The account's own spelling of what the name matched: its user name, or its email. The lookup compares
// under the table's collation (letter case, trailing blanks), so the name as typed may differ from both.
boost::asio::awaitable<Result<std::string>> storedLoginName(const Context& ctx, const FoodbankClient& client,
                                                            const std::string& name) {
  // An exact match saves the query. Otherwise the database decides, and a name that is not the
  // user name must be the email, since the client was found by one of the two.
  if (name == client.Username) co_return Result<std::string>{client.Username, {}};
  if (name == client.Email) co_return Result<std::string>{client.Email, {}};
  auto [isUsername, err] = co_await LoginNameMatchesUsername_DB(ctx, client.ID, name);
  if (err) co_return Result<std::string>{{}, err};
  co_return Result<std::string>{isUsername ? client.Username : client.Email, {}};
}

// A failure counts under the name as typed and, when that is a respelling of an account's name, under the
// stored form too: respelling a name buys no further tries.
boost::asio::awaitable<void> countFailure(const Context& ctx, const std::string& name,
                                          const std::optional<std::string>& stored) {
  if (auto err = co_await RecordFailedClientLoginAttempt(ctx, name))
    log::printf("Error recording failed client login attempt, error {}\n", err);
  // Equal forms are counted once, or a single wrong password would use up two tries.
  if (stored && *stored != name) {
    if (auto err = co_await RecordFailedClientLoginAttempt(ctx, *stored))
      log::printf("Error recording failed client login attempt, error {}\n", err);
  }
}

// Whether the lockout refuses the name; logs and sets the 401 when it does (or cannot tell).
boost::asio::awaitable<bool> refusedAsLockedOut(http::Exchange& x, const std::string& name) {
  auto [locked, err] = co_await IsClientLockedOut(x.ctx, name);
  // A failed read refuses the login, because the limit would otherwise stop holding whenever Redis
  // does not answer.
  if (err) {
    log::printf("Error checking if client is locked out, assuming true. Error {}\n", err);
    x.status(401);
    co_return true;
  }
  if (locked) {
    log::printf("Client is locked out\n");
    x.status(401);
    co_return true;
  }
  co_return false;
}

// What the login answers, decided before the floor is waited out.
boost::asio::awaitable<void> login(http::Exchange& x) {
  // Missing or malformed credentials are the one case answered with 400; every later failure gives
  // 401, so the status does not tell which step refused.
  auto credentials = basicAuth(x.header("Authorization"));
  if (!credentials) {
    log::printf("Auth header missing for login attempt\n");
    x.status(400);
    co_return;
  }
  const std::string& name = credentials->name;
  // Checking the typed name first spares a locked name both the account query and the bcrypt work.
  bool refused = co_await refusedAsLockedOut(x, name);
  if (refused) co_return;

  // The same text is offered as user name and as email, so either can be typed. The lookup gets a
  // copy because the name is still needed below.
  std::optional<std::string> username = name;
  auto [client, err] = co_await GetClientByUsernameOrEmail(x.ctx, std::move(username), name);
  // A name without an account does not end here but goes on to the password comparison.
  if (err && !err.is(platform::mysql::errc::no_rows)) {
    log::printf("Error getting client, error {}\n", err);
    x.status(401);
    co_return;
  }
  const bool found = !err;
  std::optional<std::string> stored;
  if (found) {
    auto [spelling, spellingErr] = co_await storedLoginName(x.ctx, client, name);
    if (spellingErr) {
      log::printf("Error getting client, error {}\n", spellingErr);
      x.status(401);
      co_return;
    }
    stored = std::move(spelling);
    // Each spelling has its own count, so the stored one must be checked too: with "Ann" on file
    // and locked, "ANN" may still have a count of zero.
    if (*stored != name) {
      refused = co_await refusedAsLockedOut(x, *stored);
      if (refused) co_return;
    }
  }

  // The closure owns its hash and password, so the bcrypt work handed to runBlocking does not
  // refer to this coroutine's variables.
  auto compare = [hash = found ? client.PasswordHash : std::string(kUnknownNameHash),
                  password = credentials->password] {
    return platform::crypto::bcryptCompare(hash, password);
  };
  Error verifyErr = co_await platform::runBlocking(compare);
  // The missing account is tested on its own, so an unknown name is refused whatever the
  // comparison gave.
  if (!found || verifyErr) {
    if (found) log::printf("Error verifying password. Error {}\n", verifyErr);
    co_await countFailure(x.ctx, name, stored);
    x.status(401);
    co_return;
  }

  auto [token, tokenErr] = co_await client.CreateAndRegisterNewSessionKey(x.ctx);
  if (tokenErr) {
    log::printf("Error creating token for client. Error {}\n", tokenErr);
    x.status(401);
    co_return;
  }
  // The token goes out as a cookie and as the body, since RequireClientLogin_HTTP takes it back
  // from a cookie or from a header of the same name.
  x.addHeader("Set-Cookie", sessionCookie(token, settings()));
  x.text(200, token);
}

}  // namespace

std::string loginAttemptsKey(std::string_view name) {
  return "foodbank:clientLoginAttempts:" + std::string(name);
}

// A missing key means no failures in the current window. The comparison is strict: with a limit of
// 5, counts up to 5 still pass and a count of 6 locks.
boost::asio::awaitable<Result<bool>> IsClientLockedOut(const Context& ctx, std::string name) {
  auto [count, err] = co_await redis::RedisGetObject<int64_t>(ctx, loginAttemptsKey(name));
  if (redis::IsNil(err)) co_return Result<bool>{false, {}};
  if (err) co_return Result<bool>{false, err};
  co_return Result<bool>{count > larderlyGlobal::CLIENT_MAX_LOGIN_ATTEMPTS, {}};
}

boost::asio::awaitable<Error> RecordFailedClientLoginAttempt(const Context& ctx, std::string name) {
  // One step in Redis: a count whose expiry was lost on the way would lock the name for good.
  auto [count, err] = co_await redis::RedisIncrementInWindow(ctx, loginAttemptsKey(name),
                                                             larderlyGlobal::CLIENT_LOGIN_LOCKOUT);
  co_return err;
}

// Ends the count by cutting its key's life to one second, so the old count can still apply for
// that moment. EXPIRE on a missing key answers 0 and not an error, so a name without failures
// succeeds too.
boost::asio::awaitable<Error> ResetLoginAttempts(const Context& ctx, std::string username) {
  auto [client, err] = redis::GetRedis(co_await boost::asio::this_coro::executor);
  if (err) co_return err;
  platform::redis::Command expire("EXPIRE", loginAttemptsKey(username), int64_t{1});
  auto [reply, cmdErr] = co_await client->command(ctx, std::move(expire));
  if (cmdErr) co_return cmdErr;
  // An error sent by the server arrives as a reply and not in cmdErr, so both have to be tested.
  if (reply.type == platform::redis::Reply::Type::Error)
    co_return Error(platform::redis::Errc::server, reply.str);
  co_return Error{};
}

// Accepts an IPv4 address or a host name whose labels have at most 63 characters. "example.org"
// and ".example.org" pass; "a..b", "-a.org" and "a-.org" do not.
bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  // The colon test keeps IPv6 addresses off this shortcut; they then fail in the loop, which takes
  // no colon.
  if (d.find(':') == std::string_view::npos && http::IP::parse(d)) return true;
  if (d.front() == '.') d.remove_prefix(1);
  // Starting as if after a dot makes a hyphen or a second dot at the very front fail by the same
  // tests as inside the name.
  char last = '.';
  bool letters = false;
  size_t partLength = 0;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      letters = true;
      ++partLength;
    } else if (c >= '0' && c <= '9') {
      ++partLength;
    } else if (c == '-') {
      if (last == '.') return false;
      letters = true;
      ++partLength;
    } else if (c == '.') {
      if (last == '.' || last == '-' || partLength > 63 || partLength == 0) return false;
      partLength = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so its length and ending
  // are tested here.
  return last != '-' && partLength <= 63 && letters;
}

std::string sessionCookie(std::string_view token, const Settings& s) {
  std::string cookie = std::string(kTokenName) + "=" + std::string(token) + "; Path=/";
  std::string_view domain = s.serverURL;
  if (validCookieDomain(domain)) {
    if (domain.front() == '.') domain.remove_prefix(1);
    cookie += "; Domain=" + std::string(domain);
  }
  // Max-Age is in seconds: 24 hours would give 86400.
  cookie += "; Max-Age=" + std::to_string(larderlyGlobal::CLIENT_LOGIN_TOKEN_VALID_HOURS * 3600);
  // Browsers do not return a Secure cookie over plain HTTP, which a development setup may use.
  if (!s.devEnv) cookie += "; Secure";
  return cookie;
}

// Tries the header first and the cookie after any failure, so a stale header token does not shut
// out a client with a good cookie. The rest of the chain runs only once a client was found.
boost::asio::awaitable<void> RequireClientLogin_HTTP(http::Exchange& x) {
  auto found = co_await LookupClientUsingToken(x.ctx, std::string(x.header(kTokenName)));
  if (found.err) {
    // Nil only means that no session has this token, which is ordinary and not logged.
    if (!redis::IsNil(found.err)) log::printf("Error getting client via token, error {}\n", found.err);
    auto cookie = x.cookie(kTokenName);
    if (!cookie) {
      log::printf("Error getting token cookie. Error named cookie not present\n");
      x.status(401);
      co_return;
    }
    std::string token = http::queryUnescape(*cookie).value_or("");
    found = co_await LookupClientUsingToken(x.ctx, std::move(token));
    if (found.err) {
      if (!redis::IsNil(found.err)) log::printf("Error getting client via cookie, error {}\n", found.err);
      x.status(401);
      co_return;
    }
  }
  // The client comes from whichever lookup succeeded and is shared as const, so later handlers can
  // read it but not change it for each other.
  x.set("foodbankClient", ClientPtr(std::make_shared<const FoodbankClient>(std::move(found.value))));
  co_await x.next();
}

// Has to run behind RequireClientLogin_HTTP, as the client is used without a null test. A failed
// check answers 500, which keeps it apart from the 403 for orders that are switched off.
boost::asio::awaitable<void> RequireOnlineOrdersEnabled_HTTP(http::Exchange& x) {
  ClientPtr client = GetClientFromRequest(x);
  auto [enabled, err] = co_await client->CheckIfOnlineOrdersAreEnabled(x.ctx);
  if (err) {
    log::printf("Error checking if online orders are enabled. Error {}\n", err);
    x.status(500);
    co_return;
  }
  if (!enabled) {
    x.status(403);
    co_return;
  }
  co_await x.next();
}

boost::asio::awaitable<void> HandleClientMe_HTTP(http::Exchange& x) {
  x.json(200, GetClientFromRequest(x)->toJSON());
  co_return;
}

boost::asio::awaitable<void> HandleClientLogin_HTTP(http::Exchange& x) {
  // The deadline is taken before the login starts, so the login's own time counts towards it:
  // after 80 ms of work about 220 ms remain. Quick refusals such as a lockout are thereby held
  // back too.
  auto floor = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  co_await login(x);
  co_await larderlyGlobal::DelayResponse(floor);
}

}  // namespace foodbankClient
