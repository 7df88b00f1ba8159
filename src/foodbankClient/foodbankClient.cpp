#include "foodbankClient/foodbankClient.hpp"

#include <chrono>
#include <vector>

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

namespace {

constexpr std::string_view kSessionKeyPrefix = "foodbank:client:tokens:";

// An index entry outlives its session by this much, so that the index never ends before a session it lists.
constexpr std::chrono::minutes kIndexMargin{1};

// Drops the entries whose session has ended, adds this one, and keeps the index as long as its last
// session. The index is one key, so this runs on one slot, in one step, by Redis's clock.
constexpr std::string_view kIndexSession =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)\n"
    "redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])\n"
    "local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')\n"
    "redis.call('PEXPIREAT', KEYS[1], last[2])\n"
    "return 1\n";

}  // namespace

std::string sessionKey(std::string_view token) {
  return std::string(kSessionKeyPrefix) + platform::crypto::sha256Hex(token);
}

std::string sessionIndexKey(int64_t clientID) {
  return "foodbank:client:sessionsByClient:" + std::to_string(clientID);
}

boost::asio::awaitable<platform::Result<std::string>> FoodbankClient::CreateAndRegisterNewSessionKey(
    const platform::Context& ctx) const {
  using R = platform::Result<std::string>;
  auto [token, err] = newClientToken();
  if (err) co_return R{{}, err};
  std::string hash = platform::crypto::sha256Hex(token);
  // The session index and the session key sit in different cluster slots, so they are written one after
  // the other, the index first: a session the index does not list would outlive a password reset, while an
  // entry whose session was never stored (the process died in between) only waits for its expiry.
  auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
      larderlyGlobal::CLIENT_LOGIN_TOKEN_VALID_PERIOD + kIndexMargin);
  platform::redis::Command index{"EVAL", kIndexSession, "1", sessionIndexKey(ID), hash};
  index.arg(lifetime.count());
  auto [indexed, indexErr] = co_await redis::RedisCommand(ctx, std::move(index));
  if (indexErr) co_return R{{}, indexErr};
  boost::json::value id(ID);
  auto storeErr = co_await redis::RedisInsertObject(ctx, std::string(kSessionKeyPrefix) + hash, id,
                                                    larderlyGlobal::CLIENT_LOGIN_TOKEN_VALID_PERIOD);
  co_return R{token, storeErr};
}

boost::asio::awaitable<platform::Error> EndClientSessions(const platform::Context& ctx, int64_t clientID) {
  const std::string index = sessionIndexKey(clientID);
  // From the primary: a replica may not have the session opened a moment ago yet.
  platform::redis::Command list{"ZRANGE", index, "0", "-1"};
  auto [listed, listErr] =
      co_await redis::RedisCommand(ctx, std::move(list), platform::redis::ReadFrom::Primary);
  if (listErr) co_return listErr;
  if (listed.elements.empty()) co_return platform::Error{};
  // The sessions first, then their entries: should the process die in between, the index keeps entries
  // of sessions already gone, which the next reset deletes again at no cost. (The other order could leave
  // sessions no index lists.)
  std::vector<std::string> sessions;
  sessions.reserve(listed.elements.size());
  platform::redis::Command unlist{"ZREM", index};
  for (const auto& entry : listed.elements) {
    sessions.push_back(std::string(kSessionKeyPrefix) + entry.str);
    unlist.arg(entry.str);
  }
  auto [removed, delErr] = co_await redis::RedisDeleteKeys(ctx, std::move(sessions));
  if (delErr) co_return delErr;
  // An index left empty is gone; a session opened meanwhile keeps its entry for the next reset.
  auto [unlisted, unlistErr] = co_await redis::RedisCommand(ctx, std::move(unlist));
  co_return unlistErr;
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
