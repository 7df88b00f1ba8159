#include "foodbankClient/foodbankClient.hpp"

#include "larderlyGlobal/genericHelpers.hpp"
#include "platform/core/env.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/writer.hpp"
#include "redis/redis.hpp"

namespace foodbankClient {

namespace {
Settings& mutableSettings() {
  static Settings s;
  return s;
}
}  // namespace

void init() {
  Settings& s = mutableSettings();
  s.serverURL = platform::getenv("clientServerURL");
  s.devEnv = s.serverURL.find("dev") != std::string::npos;
}

const Settings& settings() {
  return mutableSettings();
}

std::string FoodbankClient::toJSON() const {
  std::string out;
  out.reserve(256);
  platform::json::Writer w(out);
  w.beginObject()
      .field("id", ID)
      .field("first_name", FirstName)
      .field("last_name", LastName)
      .field("family_id", FamilyID)
      .field("user_name", Username)
      .field("email", Email)
      .field("email_alerts", EmailAlerts)
      .field("email_verification_code", EmailVerificationCode);
  if (!Password.empty()) w.field("password", Password);
  if (!Token.empty()) w.field("token", Token);
  w.endObject();
  return out;
}

platform::Result<std::string> newClientToken() {
  return platform::crypto::randomHex(larderlyGlobal::CLIENT_TOKEN_LENGTH);
}

std::string sessionKey(std::string_view token) {
  return "foodbank:client:tokens:" + platform::crypto::sha256Hex(token);
}

boost::asio::awaitable<platform::Result<std::string>> FoodbankClient::CreateAndRegisterNewSessionKey(
    const platform::Context& ctx) const {
  auto [token, err] = newClientToken();
  if (err) co_return platform::Result<std::string>{{}, err};
  boost::json::value id(ID);
  auto storeErr = co_await redis::RedisInsertObject(ctx, sessionKey(token), id,
                                                    larderlyGlobal::CLIENT_LOGIN_TOKEN_VALID_PERIOD);
  co_return platform::Result<std::string>{token, storeErr};
}

boost::asio::awaitable<platform::Result<FoodbankClient>> LookupClientUsingToken(const platform::Context& ctx,
                                                                                std::string token) {
  using R = platform::Result<FoodbankClient>;
  // An empty token never names a session.
  if (token.empty()) co_return R{{}, platform::redis::nilError()};
  auto [id, err] = co_await redis::RedisGetObject<int64_t>(ctx, sessionKey(token));
  if (err) co_return R{{}, err};
  co_return co_await GetClientByID(ctx, id);
}

ClientPtr GetClientFromRequest(const platform::http::Exchange& x) {
  const ClientPtr* client = x.get<ClientPtr>("foodbankClient");
  return client ? *client : nullptr;
}

}  // namespace foodbankClient
