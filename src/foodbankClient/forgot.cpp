#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "foodbankClient/signup.hpp"
#include "larderlyGlobal/genericHelpers.hpp"
#include "platform/core/env.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "redis/redis.hpp"

namespace foodbankClient {
namespace log = platform::log;
using platform::Context;
using platform::Error;
using platform::Result;

bool IsPasswordValid(std::string_view password) {
  bool upper = false, lower = false, digit = false;
  for (char c : password) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return password.size() > 6 && upper && lower && digit;
}

bool PasswordResetRequest::IsPasswordValid() const {
  return foodbankClient::IsPasswordValid(Password);
}

Result<PasswordResetRequest> bindPasswordResetRequest(std::string_view body) {
  PasswordResetRequest r;
  platform::Error err = platform::json::readBody(
      body, platform::json::Fields().field("token", r.Token).field("password", r.Password));
  return {std::move(r), std::move(err)};
}

std::string hashResetToken(std::string_view token) {
  return platform::crypto::sha256Hex(token);
}
std::string passwordResetKey(std::string_view tokenHash) {
  return fmt::format("foodbank:client:password:reset:{}", tokenHash);
}
std::string passwordResetByClientKey(int64_t clientID) {
  return fmt::format("foodbank:client:password:resetByClient:{}", clientID);
}

namespace {

// Deletes the pointer only while it still names this token: a claim must not remove the pointer to a newer
// token made meanwhile, which would then escape the next replacement.
constexpr std::string_view kDeleteIfUnchanged =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";

// The pointer's value: the hash as a JSON string.
std::string pointerText(std::string_view tokenHash) {
  return platform::json::serialize(jsonString(tokenHash));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> FoodbankClient::CreatePasswordResetToken(
    const Context& ctx) const {
  using R = Result<std::string>;
  auto [token, randErr] = newClientToken();
  if (randErr) co_return R{{}, randErr};
  std::string hash = hashResetToken(token);
  const auto lifetime = larderlyGlobal::CLIENT_PASSWORD_RESET_TOKEN_VALID_PERIOD;

  boost::json::value id(ID);
  if (Error err = co_await redis::RedisInsertObject(ctx, passwordResetKey(hash), id, lifetime))
    co_return R{{}, err};
  // The pointer is swapped in one step that also gives the token it named. Requests for one client at the
  // same moment are thereby put in a row: each deletes the token of the one before it (already stored, as
  // every request stores its token before the swap), and only the last token stays live. The token and
  // the pointer are in different cluster slots, so no one script can hold both.
  platform::redis::Command swap{"SET", passwordResetByClientKey(ID), pointerText(hash)};
  auto [unit, amount] = redis::setExpiry(lifetime);
  swap.arg(unit).arg(amount).arg("GET");
  auto [previous, swapErr] = co_await redis::RedisCommand(ctx, std::move(swap));
  if (swapErr) co_return R{{}, swapErr};
  if (previous.isNil()) co_return R{token, {}};
  boost::system::error_code parseErr;
  boost::json::value parsed = boost::json::parse(previous.str, parseErr);
  if (parseErr || !parsed.is_string())
    co_return R{{}, Error::fromText("password reset pointer is not a JSON string")};
  std::string previousHash(parsed.get_string());
  if (previousHash.empty() || previousHash == hash) co_return R{token, {}};
  auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, passwordResetKey(previousHash));
  if (delErr) co_return R{{}, delErr};
  co_return R{token, {}};
}

boost::asio::awaitable<Result<int64_t>> ClaimPasswordResetToken(const Context& ctx, std::string token) {
  using R = Result<int64_t>;
  const std::string hash = hashResetToken(token);
  const std::string key = passwordResetKey(hash);
  auto [clientID, err] = co_await redis::RedisGetObject<int64_t>(ctx, key);
  if (err) co_return R{0, err};
  // The deletion is the claim: of two requests with one token only the one that removed the key goes on.
  auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, key);
  if (delErr) co_return R{0, delErr};
  if (removed == 0) co_return R{0, platform::redis::nilError()};
  platform::redis::Command clear{"EVAL", kDeleteIfUnchanged, "1", passwordResetByClientKey(clientID),
                                 pointerText(hash)};
  auto [cleared, clearErr] = co_await redis::RedisCommand(ctx, std::move(clear));
  if (clearErr)
    log::printf("Error clearing password reset pointer for client {}. Error {}\n", clientID, clearErr);
  co_return R{clientID, {}};
}

Result<std::string> clientSiteURL() {
  std::string url = platform::getenv("CLIENT_SITE_URL");
  while (!url.empty() && (url.back() == '/' || url.back() == ' ')) url.pop_back();
  size_t start = url.find_first_not_of(' ');
  url = start == std::string::npos ? std::string() : url.substr(start);
  if (url.empty()) return {{}, Error::fromText("CLIENT_SITE_URL is not set")};
  return {url, {}};
}

}  // namespace foodbankClient
