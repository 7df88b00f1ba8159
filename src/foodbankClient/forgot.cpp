#include <fmt/format.h>

#include "foodbankClient/signup.hpp"
#include "larderlyGlobal/genericHelpers.hpp"
#include "platform/core/env.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/bind.hpp"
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
  platform::json::Binder b(body);
  b.field("token", r.Token).field("password", r.Password);
  return {std::move(r), b.error()};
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

boost::asio::awaitable<Result<std::string>> FoodbankClient::CreatePasswordResetToken(
    const Context& ctx) const {
  using R = Result<std::string>;
  auto [token, randErr] = newClientToken();
  if (randErr) co_return R{{}, randErr};
  std::string hash = hashResetToken(token);

  const std::string byClientKey = passwordResetByClientKey(ID);
  auto [previous, readErr] = co_await redis::RedisGetObject<std::string>(ctx, byClientKey);
  if (readErr && !redis::IsNil(readErr)) co_return R{{}, readErr};
  if (!previous.empty()) {
    auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, passwordResetKey(previous));
    if (delErr) co_return R{{}, delErr};
  }
  boost::json::value id(ID);
  if (Error err = co_await redis::RedisInsertObject(ctx, passwordResetKey(hash), id,
                                                    larderlyGlobal::CLIENT_PASSWORD_RESET_TOKEN_VALID_PERIOD))
    co_return R{{}, err};
  boost::json::value pointer = jsonString(hash);
  Error err = co_await redis::RedisInsertObject(ctx, byClientKey, pointer,
                                                larderlyGlobal::CLIENT_PASSWORD_RESET_TOKEN_VALID_PERIOD);
  co_return R{token, err};
}

boost::asio::awaitable<Result<int64_t>> ClaimPasswordResetToken(const Context& ctx, std::string token) {
  using R = Result<int64_t>;
  const std::string key = passwordResetKey(hashResetToken(token));
  auto [clientID, err] = co_await redis::RedisGetObject<int64_t>(ctx, key);
  if (err) co_return R{0, err};
  // The deletion is the claim: of two requests with one token only the one that removed the key goes on.
  auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, key);
  if (delErr) co_return R{0, delErr};
  if (removed == 0) co_return R{0, platform::redis::nilError()};
  auto [cleared, clearErr] = co_await redis::RedisDeleteKeys(ctx, passwordResetByClientKey(clientID));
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
