// The service's Redis: the process-wide client, built from the environment on first use, and the small
// operations every Redis user calls (counters, a lock with a value, JSON values, deletion, lists, ping).
//
// Each operation gives an awaitable and takes the caller's context first (kept by reference until the
// operation ends); errors come back as values. A missing key gives the not-found result (text "redis: nil"):
// test it with IsNil(err).
//
//   auto [id, err] = co_await redis::RedisGetObject<int64_t>(ctx, key);
//   if (redis::IsNil(err)) ...            // no such key
//   auto err = co_await redis::RedisInsertObject(ctx, key, boost::json::value(42), std::chrono::hours(1));
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/read.hpp"
#include "platform/redis/client.hpp"

// GCC 12 mistakes asio's coroutine frame allocation for a mismatched new/delete where the coroutine
// templates below are inlined (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace redis {

using Client = platform::redis::Client;

// Reads "redisAddr", "redisClusterAddrs", "redisPass", "redisUser", "redisDB", "skipTLS" and the time-outs
// "redisDialTimeout", "redisReadTimeout", "redisWriteTimeout" (5s, 3s, 3s unless set) and writes the
// start-up lines to the standard log. No value when no address is configured.
std::optional<platform::redis::Options> generateRedisOptions();

// The client of ex's io_context (one per io_context, all with the settings the first one read), made on
// the first call from that context that finds an address configured. While none is configured every call
// fails with ErrNotConfigured and writes the warning again.
platform::Result<std::shared_ptr<Client>> GetRedis(const boost::asio::any_io_executor& ex);

// The error of every operation while no Redis address is configured.
const boost::system::error_code& ErrNotConfigured();

inline bool IsNil(const platform::Error& err) {
  return err.is(platform::redis::Errc::nil);
}

// A text that already is JSON, stored as it stands. (Not an aggregate on purpose: GCC 12 destroys aggregate
// and closure temporaries of a co_await expression twice, and callers write RawJSON{text} inside co_await.)
struct RawJSON {
  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}
  std::string text;
};

// INCR key; with expiry > 0 the key gets it (EXPIRE, whole seconds, at least 1) when it has none yet, so
// the window opens at the first increment and later ones do not extend it.
boost::asio::awaitable<platform::Result<int64_t>> RedisIncrementAndGetKey(const platform::Context& ctx,
                                                                          std::string key,
                                                                          std::chrono::nanoseconds expiry);

// The same count in one atomic step: a script runs INCR and, when the key has no expiry, EXPIRE (whole
// seconds, at least 1; none when expiry <= 0). A reply lost after the command reached Redis leaves the
// count with its expiry, never a counter that lives forever. The command is not retried once sent.
boost::asio::awaitable<platform::Result<int64_t>> RedisIncrementInWindow(const platform::Context& ctx,
                                                                         std::string key,
                                                                         std::chrono::nanoseconds expiry);

// EVAL script with its keys and arguments, on the primary: the script's reply, or its error reply as the
// Error. In a cluster every key must be of one slot (a shared {hash tag}), as Redis demands. Like the
// counters, not retried once sent.
boost::asio::awaitable<platform::Result<platform::redis::Reply>> RedisEval(const platform::Context& ctx,
                                                                           std::string script,
                                                                           std::vector<std::string> keys,
                                                                           std::vector<std::string> args);

// SET lock value NX with the expiry, then GET lock: acquired when the SET took effect and the value read
// back is value. A held lock gives (false, no error). There is no release: the lock ends with its expiry.
boost::asio::awaitable<platform::Result<bool>> GetRedisLockWithValue(const platform::Context& ctx,
                                                                     std::string lock,
                                                                     std::chrono::nanoseconds expiry,
                                                                     std::string value);

// SET key to the JSON text, then, with expiry > 0, EXPIRE (whole seconds, at least 1; its outcome ignored).
// Gives the SET's error.
boost::asio::awaitable<platform::Error> RedisInsertObject(const platform::Context& ctx, std::string key,
                                                          RawJSON json, std::chrono::nanoseconds expiry);
// The value written with the service's JSON rules (<, >, & and U+2028/U+2029 escaped).
boost::asio::awaitable<platform::Error> RedisInsertObject(const platform::Context& ctx, std::string key,
                                                          const boost::json::value& value,
                                                          std::chrono::nanoseconds expiry);

namespace detail {
boost::asio::awaitable<platform::Result<std::string>> getText(const platform::Context& ctx, std::string key);
boost::asio::awaitable<platform::Result<std::vector<std::string>>> listTexts(const platform::Context& ctx,
                                                                             std::string key);
platform::Result<boost::json::value> parseJSON(std::string_view text);
platform::Error typeError(std::string_view found, std::string_view wanted);
using platform::json::kindName;

// JSON text to T: RawJSON (the text itself), boost::json::value, std::string, int64_t, int, or any type with
// a Boost.JSON value_to conversion. A JSON null gives T's empty value.
template <class T>
platform::Result<T> decode(std::string_view text) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    return {RawJSON{std::string(text)}, {}};
  } else {
    auto [v, err] = parseJSON(text);
    if (err) return {T{}, err};
    if constexpr (std::is_same_v<T, boost::json::value>) {
      return {std::move(v), {}};
    } else {
      if (v.is_null()) return {T{}, {}};
      if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return {T{}, typeError(kindName(v), "string")};
        return {std::string(v.get_string()), {}};
      } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (v.is_int64()) {
          int64_t x = v.get_int64();
          if (std::in_range<T>(x)) return {static_cast<T>(x), {}};
        } else if (v.is_uint64()) {
          uint64_t x = v.get_uint64();
          if (std::in_range<T>(x)) return {static_cast<T>(x), {}};
        } else {
          return {T{}, typeError(kindName(v), "integer")};
        }
        return {T{}, typeError("number out of range", "integer")};
      } else {
        try {
          auto r = boost::json::try_value_to<T>(v);
          if (r.has_error()) return {T{}, platform::Error(r.error(), "json: " + r.error().message())};
          return {std::move(*r), {}};
        } catch (const std::exception& e) {  // conversions written with value_to throw
          return {T{}, platform::Error(make_error_code(boost::json::error::not_exact),
                                       std::string("json: ") + e.what())};
        }
      }
    }
  }
}
}  // namespace detail

namespace detail {
template <class T>
boost::asio::awaitable<platform::Result<T>> getObject(const platform::Context& ctx, std::string key) {
  auto [text, err] = co_await getText(ctx, std::move(key));
  if (err) co_return platform::Result<T>{T{}, err};
  co_return decode<T>(text);
}

template <class T>
boost::asio::awaitable<platform::Result<std::vector<T>>> listObjects(const platform::Context& ctx,
                                                                     std::string key) {
  auto [texts, err] = co_await listTexts(ctx, std::move(key));
  std::vector<T> out;
  if (err) co_return platform::Result<std::vector<T>>{std::move(out), err};
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto [v, derr] = decode<T>(t);
    if (derr) co_return platform::Result<std::vector<T>>{std::move(out), derr};
    out.push_back(std::move(v));
  }
  co_return platform::Result<std::vector<T>>{std::move(out), {}};
}
}  // namespace detail

// GET key decoded as T (see detail::decode). A missing key gives (T{}, the not-found result).
template <class T>
boost::asio::awaitable<platform::Result<T>> RedisGetObject(const platform::Context& ctx, std::string key) {
  return detail::getObject<T>(ctx, std::move(key));
}

// DEL key1 key2 ...; gives the number of keys removed. In a cluster, keys of several slots are deleted per
// slot and the counts added.
boost::asio::awaitable<platform::Result<int64_t>> RedisDeleteKeys(const platform::Context& ctx,
                                                                  std::vector<std::string> keys);
// The same with the keys as arguments: RedisDeleteKeys(ctx, tokenKey, otherKey). (GCC 12 cannot compile a
// braced list of texts inside a co_await expression, so {a, b} is no option there.)
template <class... K>
requires(sizeof...(K) > 0 && (std::convertible_to<const K&, std::string_view> && ...))
    boost::asio::awaitable<platform::Result<int64_t>> RedisDeleteKeys(const platform::Context& ctx,
                                                                      const K&... keys) {
  std::vector<std::string> all;
  all.reserve(sizeof...(K));
  (all.emplace_back(std::string_view(keys)), ...);
  return RedisDeleteKeys(ctx, std::move(all));
}

// PING.
boost::asio::awaitable<platform::Error> CheckRedisConnection(const platform::Context& ctx);

// One command on the process's client, for what the operations here do not cover (scripts, sorted sets).
// An error reply comes back as the error; a nil reply as Reply::Type::Nil, not as the not-found result.
boost::asio::awaitable<platform::Result<platform::redis::Reply>> RedisCommand(
    const platform::Context& ctx, platform::redis::Command cmd,
    platform::redis::ReadFrom from = platform::redis::ReadFrom::Any);

// LRANGE key 0 -1, each element decoded as T; at the first element that does not decode, the elements
// before it and that error.
template <class T>
boost::asio::awaitable<platform::Result<std::vector<T>>> GetAllElementsInList(const platform::Context& ctx,
                                                                              std::string key) {
  return detail::listObjects<T>(ctx, std::move(key));
}

// Expiry arguments: EXPIRE seconds (cut toward zero, a positive expiry under 1 s as 1) and the SET form
// ("EX" seconds, or "PX" milliseconds when under 1 s or not whole seconds).
int64_t expireSeconds(std::chrono::nanoseconds d);
std::pair<std::string_view, int64_t> setExpiry(std::chrono::nanoseconds d);

namespace testing {
// Drops every client and the settings they read, so the next GetRedis builds a new one (tests that change
// the settings).
void ResetRedisClient();
}  // namespace testing

}  // namespace redis

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
