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

namespace {

constexpr std::string_view kTokenName = "larderlyClientToken";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, nothing else accepted.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

struct Credentials {
  std::string name;
  std::string password;
};

std::optional<Credentials> basicAuth(std::string_view header) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  }
  auto decoded = decodeBase64(header.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// What the login answers, decided before the floor is waited out.
boost::asio::awaitable<void> login(http::Exchange& x) {
  auto credentials = basicAuth(x.header("Authorization"));
  if (!credentials) {
    log::printf("Auth header missing for login attempt\n");
    x.status(400);
    co_return;
  }
  const std::string& name = credentials->name;

  auto [locked, lockErr] = co_await IsClientLockedOut(x.ctx, name);
  if (lockErr) {
    log::printf("Error checking if client is locked out, assuming true. Error {}\n", lockErr);
    x.status(401);
    co_return;
  }
  if (locked) {
    log::printf("Client is locked out\n");
    x.status(401);
    co_return;
  }

  std::optional<std::string> username = name;
  auto [client, err] = co_await GetClientByUsernameOrEmail(x.ctx, std::move(username), name);
  if (err && !err.is(platform::mysql::errc::no_rows)) {
    log::printf("Error getting client, error {}\n", err);
    x.status(401);
    co_return;
  }
  Error verifyErr;
  if (!err) {
    auto compare = [hash = client.PasswordHash, password = credentials->password] {
      return platform::crypto::bcryptCompare(hash, password);
    };
    verifyErr = co_await platform::runBlocking(compare);
    if (verifyErr) log::printf("Error verifying password. Error {}\n", verifyErr);
  }
  if (err || verifyErr) {
    if (auto countErr = co_await RecordFailedClientLoginAttempt(x.ctx, name))
      log::printf("Error recording failed client login attempt, error {}\n", countErr);
    x.status(401);
    co_return;
  }

  auto [token, tokenErr] = co_await client.CreateAndRegisterNewSessionKey(x.ctx);
  if (tokenErr) {
    log::printf("Error creating token for client. Error {}\n", tokenErr);
    x.status(401);
    co_return;
  }
  x.addHeader("Set-Cookie", sessionCookie(token, settings()));
  x.text(200, token);
}

}  // namespace

std::string loginAttemptsKey(std::string_view name) {
  return "foodbank:clientLoginAttempts:" + std::string(name);
}

boost::asio::awaitable<Result<bool>> IsClientLockedOut(const Context& ctx, std::string name) {
  auto [count, err] = co_await redis::RedisGetObject<int64_t>(ctx, loginAttemptsKey(name));
  if (redis::IsNil(err)) co_return Result<bool>{false, {}};
  if (err) co_return Result<bool>{false, err};
  co_return Result<bool>{count > larderlyGlobal::CLIENT_MAX_LOGIN_ATTEMPTS, {}};
}

boost::asio::awaitable<Error> RecordFailedClientLoginAttempt(const Context& ctx, std::string name) {
  auto [count, err] = co_await redis::RedisIncrementAndGetKey(ctx, loginAttemptsKey(name),
                                                              larderlyGlobal::CLIENT_LOGIN_LOCKOUT);
  co_return err;
}

boost::asio::awaitable<Error> ResetLoginAttempts(const Context& ctx, std::string username) {
  auto [client, err] = redis::GetRedis(co_await boost::asio::this_coro::executor);
  if (err) co_return err;
  platform::redis::Command expire("EXPIRE", loginAttemptsKey(username), int64_t{1});
  auto [reply, cmdErr] = co_await client->command(ctx, std::move(expire));
  if (cmdErr) co_return cmdErr;
  if (reply.type == platform::redis::Reply::Type::Error)
    co_return Error(platform::redis::Errc::server, reply.str);
  co_return Error{};
}

bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.find(':') == std::string_view::npos && http::IP::parse(d)) return true;
  if (d.front() == '.') d.remove_prefix(1);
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
  return last != '-' && partLength <= 63 && letters;
}

std::string sessionCookie(std::string_view token, const Settings& s) {
  std::string cookie = std::string(kTokenName) + "=" + std::string(token) + "; Path=/";
  std::string_view domain = s.serverURL;
  if (validCookieDomain(domain)) {
    if (domain.front() == '.') domain.remove_prefix(1);
    cookie += "; Domain=" + std::string(domain);
  }
  cookie += "; Max-Age=" + std::to_string(larderlyGlobal::CLIENT_LOGIN_TOKEN_VALID_HOURS * 3600);
  if (!s.devEnv) cookie += "; Secure";
  return cookie;
}

boost::asio::awaitable<void> RequireClientLogin_HTTP(http::Exchange& x) {
  auto found = co_await LookupClientUsingToken(x.ctx, std::string(x.header(kTokenName)));
  if (found.err) {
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
  x.set("foodbankClient", ClientPtr(std::make_shared<const FoodbankClient>(std::move(found.value))));
  co_await x.next();
}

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
  auto floor = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  co_await login(x);
  co_await larderlyGlobal::DelayResponse(floor);
}

}  // namespace foodbankClient
