/*
 * Keeps one Redis client per io_context and runs counters, locks, JSON objects, deletes and raw
 * commands through it. A command coroutine asks GetRedis for the client of the executor it runs
 * on, gives back that error if there is none, and otherwise sends its command and turns the reply
 * into a Result. The first GetRedis call reads the settings from the environment; they and the
 * client list are shared between threads under clientMutex. Since the settings can allow reads
 * from replicas, steps that must see a write just made name the primary. The outer functions are
 * no coroutines themselves: they move their arguments into an inner one and return its awaitable.
 */
#include "redis/redis.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "platform/core/duration.hpp"
#include "platform/core/env.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

// GCC 12 takes asio's frame allocator for a mismatch once coroutines are inlined into each other (a false
// positive: the frame's own operator new and delete are a pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace redis {
namespace asio = boost::asio;
namespace log = platform::log;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::redis::Command;
using platform::redis::ReadFrom;
using platform::redis::Reply;

namespace {

// Strips ASCII blanks from both ends; a text of blanks alone comes back empty, which the settings
// below treat as unset.
std::string trimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A decimal integer with an optional sign, as the settings take it.
Result<int> parseInt(const std::string& s) {
  std::string_view digits = s;
  // std::from_chars takes a leading '-' but no '+', so one plus sign is dropped here: "+5" gives
  // 5, while "++5" still fails below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On overflow from_chars still moves p past all the digits, so "99999999999" is reported as out
  // of range and "99999999999x" as not an integer.
  if (ec == std::errc::result_out_of_range && p == digits.data() + digits.size())
    return {0, Error::fromText(fmt::format("parsing {:?}: integer out of range", s))};
  // The empty test stands first because front() must not be called on an empty view. Blanks are
  // not skipped, so " 1" is refused too.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || digits.front() == '+')
    return {0, Error::fromText(fmt::format("parsing {:?}: not an integer", s))};
  return {v, {}};
}

// A time-out setting ("3s", "500ms"; "0": no bound); the default when unset or unusable.
std::chrono::milliseconds timeoutSetting(const char* name, std::chrono::milliseconds fallback) {
  std::string text = trimSpace(platform::getenv(name));
  if (text.empty()) return fallback;
  auto [d, err] = platform::parseDuration(text);
  if (err) {
    log::printf("Error parsing {}. defaulting to {}. Error {}\n", name, fallback, err);
    return fallback;
  }
  // Rounds up, so a positive value below a millisecond becomes 1 ms and not 0, which would mean no
  // bound at all.
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// One client per io_context: its connections then live on the thread that runs that context, next to
// the requests using them. Rarely more than a handful, so a list.
std::mutex clientMutex;
// Guarded by clientMutex, like clientOptions below. The context pointer is only compared, never
// dereferenced; an entry stays until testing::ResetRedisClient.
std::vector<std::pair<const asio::execution_context*, std::shared_ptr<Client>>> redisClients;
// The settings as the first client read them: the start-up lines are written once, not once per context.
std::optional<platform::redis::Options> clientOptions;

// The connections make their strands on the io_context itself, not on the caller's strand.
asio::any_io_executor baseExecutor(const asio::any_io_executor& ex) {
  // Strands can be nested, so a strand over a type-erased executor is unwrapped again until
  // something else is found. The context is the same at every level; what changes is the executor
  // that Client::create receives.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return baseExecutor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// The message is the same for any value, as the category has a single error.
struct NotConfiguredCategory : boost::system::error_category {
  const char* name() const noexcept override { return "redis.config"; }
  std::string message(int) const override {
    return "redis: no address configured (redisAddr and redisClusterAddrs are empty)";
  }
};

}  // namespace

const boost::system::error_code& ErrNotConfigured() {
  // Error codes compare by value and by the address of their category, so both objects are static
  // and one category serves the whole process. The value is 1 because 0 would read as success.
  static const NotConfiguredCategory category;
  static const boost::system::error_code code(1, category);
  return code;
}

// Cluster addresses win over redisAddr when both are set, and nullopt means neither is. User name
// and password are taken untrimmed, since blanks may belong to them.
std::optional<platform::redis::Options> generateRedisOptions() {
  std::string addr = trimSpace(platform::getenv("redisAddr"));
  std::string clusterAddrs = trimSpace(platform::getenv("redisClusterAddrs"));
  std::string password = platform::getenv("redisPass");
  std::string username = platform::getenv("redisUser");
  std::string dbText = platform::getenv("redisDB");
  std::string skipTLS = lower(trimSpace(platform::getenv("skipTLS")));

  // An empty redisDB does not parse either, so it is logged and gives database 0. The number is
  // used for a standalone address only; the cluster branch leaves o.database alone.
  auto [db, dbErr] = parseInt(dbText);
  if (dbErr) {
    log::printf("Error parsing redis db. defaulting to 0. Error {}\n", dbErr);
    db = 0;
  }

  platform::redis::Options o;
  o.username = username;
  o.password = password;
  // Passing the field's current value as the fallback keeps the default from Options when the
  // variable is empty or unusable.
  o.connectTimeout = timeoutSetting("redisDialTimeout", o.connectTimeout);
  o.readTimeout = timeoutSetting("redisReadTimeout", o.readTimeout);
  o.writeTimeout = timeoutSetting("redisWriteTimeout", o.writeTimeout);
  // TLS is on unless skipTLS is "true" (in any case) or "1"; an empty value or "yes" leaves it on.
  if (skipTLS != "true" && skipTLS != "1") {
    log::printf("\n-----REDIS-INIT: Using SSL\n\n");
    o.tls.enabled = true;
  }

  if (!clusterAddrs.empty()) {
    log::printf("\n-----REDIS-INIT: Creating clustered instance\n");
    // Set for a single address as well. From here on a plain read may be served by a replica that
    // lags, which is why the read-backs below ask for ReadFrom::Primary.
    o.readFromReplicas = true;
    std::string_view rest = clusterAddrs;
    for (;;) {
      // Splits at semicolons: "h1:1;h2:2" gives two addresses. At the last piece find returns
      // npos, substr takes all the rest and the loop ends. Pieces are not trimmed one by one.
      size_t semi = rest.find(';');
      o.addresses.emplace_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    log::printf("Cluster Addrs: [{}]\n\n", fmt::join(o.addresses, " "));
    // One address is treated as an ordinary server; cluster mode starts at two.
    o.cluster = o.addresses.size() >= 2;
    return o;
  }
  if (!addr.empty()) {
    log::printf("\n-----REDIS-INIT: Creating standalone instance\n");
    log::printf("Standalone Addr: {}\n\n", addr);
    o.addresses = {addr};
    o.database = db;
    return o;
  }
  log::printf("\n-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING\n\n\n\n");
  return std::nullopt;
}

Result<std::shared_ptr<Client>> GetRedis(const asio::any_io_executor& ex) {
  // Short and without I/O: concurrent first callers wait here and all get their context's one client.
  asio::any_io_executor base = baseExecutor(ex);
  // Must be taken before base is moved into Client::create, as a moved-from executor no longer
  // leads to its context.
  const asio::execution_context* context = &base.context();
  std::lock_guard lock(clientMutex);
  for (const auto& [c, client] : redisClients)
    if (c == context) return {client, {}};
  // When no address is set, clientOptions stays empty, so the next call reads the environment, and
  // logs, again.
  if (!clientOptions) clientOptions = generateRedisOptions();
  if (!clientOptions) return {nullptr, Error(ErrNotConfigured())};
  auto [c, err] = Client::create(std::move(base), *clientOptions);
  // A failed create registers nothing, so the next call on this context tries again with the
  // settings already cached.
  if (err) return {nullptr, err};
  redisClients.emplace_back(context, c);
  return {c, {}};
}

void testing::ResetRedisClient() {
  std::vector<std::pair<const asio::execution_context*, std::shared_ptr<Client>>> old;
  {
    std::lock_guard lock(clientMutex);
    // The clients are swapped out under the lock but closed after it is released, so close() never
    // runs while GetRedis is locked out. Clearing clientOptions makes the next GetRedis read the
    // environment afresh.
    old.swap(redisClients);
    clientOptions.reset();
  }
  for (auto& [context, client] : old) client->close();
}

// Whole seconds for EXPIRE, cut off: 2.9 s gives 2. A positive time below a second gives 1,
// because EXPIRE with 0 deletes the key at once.
int64_t expireSeconds(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero() && d < std::chrono::seconds(1)) return 1;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Picks the unit for SET: 3 s gives EX 3, 1500 ms gives PX 1500, and 200 µs is raised to PX 1.
// Callers must pass a positive time, since Redis refuses SET with an expiry of 0. The returned
// view points at a literal and stays valid.
std::pair<std::string_view, int64_t> setExpiry(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1) || d % seconds(1) != nanoseconds::zero()) {
    if (d > nanoseconds::zero() && d < milliseconds(1)) return {"PX", 1};
    return {"PX", duration_cast<milliseconds>(d).count()};
  }
  return {"EX", duration_cast<seconds>(d).count()};
}

namespace {

// Counts in up to three round trips. The expiry is set only when the key has none, so the window
// runs from the first increment and later ones do not extend it. Because TTL is checked on every
// call, a key left without expiry by an earlier failure gets one on the next.
asio::awaitable<Result<int64_t>> incrementAndGetKey(const Context& ctx, std::string key,
                                                    std::chrono::nanoseconds expiry) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<int64_t>{0, cerr};
  auto [incr, err] = co_await c->command(ctx, {"INCR", key});
  if (err) co_return Result<int64_t>{0, err};
  int64_t value = incr.integer;
  if (expiry <= std::chrono::nanoseconds::zero()) co_return Result<int64_t>{value, {}};
  // The primary: a replica may not have seen the increment yet and would report no key.
  auto [ttl, terr] = co_await c->command(ctx, {"TTL", key}, ReadFrom::Primary);
  // The increment has already happened, so the count is returned beside the error, here and after
  // EXPIRE; a caller may see both.
  if (terr) co_return Result<int64_t>{value, terr};
  if (ttl.integer < 0) {
    auto [ignored, eerr] = co_await c->command(ctx, Command{"EXPIRE", key}.arg(expireSeconds(expiry)));
    if (eerr) co_return Result<int64_t>{value, eerr};
  }
  co_return Result<int64_t>{value, {}};
}

// INCR, then EXPIRE when the key has none (TTL -1; -2 cannot follow an INCR), inside Redis.
constexpr std::string_view kIncrementInWindow =
    "local n = redis.call('INCR', KEYS[1])\n"
    "if tonumber(ARGV[1]) > 0 and redis.call('TTL', KEYS[1]) < 0 then\n"
    "  redis.call('EXPIRE', KEYS[1], ARGV[1])\n"
    "end\n"
    "return n\n";

// The same count as above in one round trip: Redis runs a script atomically, so no failure between
// steps can leave the key without its expiry. On an error the count is 0, even if the increment
// took place.
asio::awaitable<Result<int64_t>> incrementInWindow(const Context& ctx, std::string key,
                                                   std::chrono::nanoseconds expiry) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<int64_t>{0, cerr};
  // 0 tells the script to leave the expiry alone; a positive time is at least 1 by expireSeconds.
  int64_t seconds = expiry > std::chrono::nanoseconds::zero() ? expireSeconds(expiry) : 0;
  // The "1" is the number of keys: key becomes KEYS[1] and the seconds appended next become
  // ARGV[1].
  Command eval{"EVAL", kIncrementInWindow, "1", key};
  eval.arg(seconds);
  auto [reply, err] = co_await c->command(ctx, std::move(eval), ReadFrom::Primary);
  if (err) co_return Result<int64_t>{0, err};
  if (reply.type != Reply::Type::Integer)
    co_return Result<int64_t>{0, Error(platform::redis::Errc::protocol, "redis: expected an integer reply")};
  co_return Result<int64_t>{reply.integer, {}};
}

// Redis splits keys from arguments by the count that follows the script, so the order is fixed:
// two keys and one argument are sent as EVAL script 2 k1 k2 a1. A script may write, which a
// replica refuses, hence the primary.
asio::awaitable<Result<Reply>> eval(const Context& ctx, std::string script, std::vector<std::string> keys,
                                    std::vector<std::string> args) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<Reply>{{}, cerr};
  Command cmd{"EVAL", script};
  cmd.arg(keys.size());
  for (const auto& k : keys) cmd.arg(k);
  for (const auto& a : args) cmd.arg(a);
  co_return co_await c->command(ctx, std::move(cmd), ReadFrom::Primary);
}

// Takes the lock with SET NX, then reads it back; true needs both the SET to have worked and the
// stored value to be ours.
asio::awaitable<Result<bool>> lockWithValue(const Context& ctx, std::string lock,
                                            std::chrono::nanoseconds expiry, std::string value) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<bool>{false, cerr};
  Command set{"SET", lock, value};
  // Without a positive expiry the lock stays until somebody deletes it.
  if (expiry > std::chrono::nanoseconds::zero()) {
    auto [unit, amount] = setExpiry(expiry);
    set.arg(unit).arg(amount);
  }
  set.arg("NX");
  auto [setReply, err] = co_await c->command(ctx, std::move(set));
  if (err) co_return Result<bool>{false, err};
  // SET with NX answers nil when the key already exists, that is when the lock is held.
  bool setTookEffect = !setReply.isNil();
  // Read back from the primary: a replica may lag behind the SET just made.
  auto [got, gerr] = co_await c->command(ctx, {"GET", lock}, ReadFrom::Primary);
  if (gerr) co_return Result<bool>{setTookEffect, gerr};
  // The lock ran out or was deleted between SET and GET. As with a failed GET, the flag can be
  // true beside an error, so callers have to look at both.
  if (got.isNil()) co_return Result<bool>{setTookEffect, platform::redis::nilError()};
  // Comparing the value alone would not do: a second caller using the same value would find it
  // stored though its own SET was refused.
  co_return Result<bool>{setTookEffect && got.str == value, {}};
}

asio::awaitable<Error> insertObject(const Context& ctx, std::string key, RawJSON json,
                                    std::chrono::nanoseconds expiry) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return cerr;
  // A plain SET also removes an expiry the key had before, so the object then stays until deleted.
  if (expiry <= std::chrono::nanoseconds::zero()) {
    auto [r, err] = co_await c->command(ctx, {"SET", key, json.text});
    co_return err;
  }
  // One write for both, so the key is not left without its expiry between the two.
  std::vector<Command> cmds;
  cmds.push_back({"SET", key, json.text});
  cmds.push_back(Command{"EXPIRE", key}.arg(expireSeconds(expiry)));
  auto [replies, err] = co_await c->pipeline(ctx, std::move(cmds));
  if (err) co_return err;
  co_return replies[0].asError();
}

// Gives the number of keys that existed and were removed; missing ones are not counted and are no
// error. The list needs at least one key, as Redis answers a bare DEL with an error.
asio::awaitable<Result<int64_t>> deleteKeys(const Context& ctx, std::vector<std::string> keys) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<int64_t>{0, cerr};
  Command del{"DEL"};
  for (const auto& k : keys) del.arg(k);
  auto [r, err] = co_await c->command(ctx, std::move(del));
  co_return Result<int64_t>{err ? 0 : r.integer, err};
}

// Only the error matters, the reply text is dropped. A missing address or a failed client creation
// shows up here as well.
asio::awaitable<Error> ping(const Context& ctx) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return cerr;
  auto [r, err] = co_await c->command(ctx, {"PING"});
  co_return err;
}

asio::awaitable<Result<Reply>> oneCommand(const Context& ctx, Command cmd, ReadFrom from) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<Reply>{{}, cerr};
  co_return co_await c->command(ctx, std::move(cmd), from);
}

}  // namespace

// The operations hand their arguments to the coroutines above; the JSON value is serialised before the
// call returns, so the caller's value need not outlive it.
asio::awaitable<Result<int64_t>> RedisIncrementAndGetKey(const Context& ctx, std::string key,
                                                         std::chrono::nanoseconds expiry) {
  // The strings move into the coroutine's frame, but ctx stays a reference, here and in the
  // operations below, so it must outlive the awaiting of the result.
  return incrementAndGetKey(ctx, std::move(key), expiry);
}

asio::awaitable<Result<int64_t>> RedisIncrementInWindow(const Context& ctx, std::string key,
                                                        std::chrono::nanoseconds expiry) {
  return incrementInWindow(ctx, std::move(key), expiry);
}

asio::awaitable<Result<Reply>> RedisEval(const Context& ctx, std::string script,
                                         std::vector<std::string> keys, std::vector<std::string> args) {
  return eval(ctx, std::move(script), std::move(keys), std::move(args));
}

asio::awaitable<Result<bool>> GetRedisLockWithValue(const Context& ctx, std::string lock,
                                                    std::chrono::nanoseconds expiry, std::string value) {
  return lockWithValue(ctx, std::move(lock), expiry, std::move(value));
}

asio::awaitable<Error> RedisInsertObject(const Context& ctx, std::string key, RawJSON json,
                                         std::chrono::nanoseconds expiry) {
  return insertObject(ctx, std::move(key), std::move(json), expiry);
}

asio::awaitable<Error> RedisInsertObject(const Context& ctx, std::string key, const boost::json::value& value,
                                         std::chrono::nanoseconds expiry) {
  return insertObject(ctx, std::move(key), RawJSON{platform::json::serialize(value)}, expiry);
}

asio::awaitable<Result<int64_t>> RedisDeleteKeys(const Context& ctx, std::vector<std::string> keys) {
  return deleteKeys(ctx, std::move(keys));
}

asio::awaitable<Error> CheckRedisConnection(const Context& ctx) {
  return ping(ctx);
}

asio::awaitable<Result<Reply>> RedisCommand(const Context& ctx, Command cmd, ReadFrom from) {
  return oneCommand(ctx, std::move(cmd), from);
}

namespace detail {

asio::awaitable<Result<std::string>> getText(const Context& ctx, std::string key) {
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return Result<std::string>{{}, cerr};
  auto [r, err] = co_await c->command(ctx, {"GET", key});
  if (err) co_return Result<std::string>{{}, err};
  // A missing key is an error of its own, so callers can tell it from a stored empty string.
  if (r.isNil()) co_return Result<std::string>{{}, platform::redis::nilError()};
  co_return Result<std::string>{std::move(r.str), {}};
}

asio::awaitable<Result<std::vector<std::string>>> listTexts(const Context& ctx, std::string key) {
  using R = Result<std::vector<std::string>>;
  auto [c, cerr] = GetRedis(co_await asio::this_coro::executor);
  if (cerr) co_return R{{}, cerr};
  // 0 to -1 is the whole list. Redis treats a missing key as an empty list, so unlike getText this
  // gives an empty vector and no error.
  auto [r, err] = co_await c->command(ctx, {"LRANGE", key, "0", "-1"});
  if (err) co_return R{{}, err};
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) out.push_back(std::move(e.str));
  co_return R{std::move(out), {}};
}

// Uses the overload that reports through ec instead of throwing. The text must be exactly one JSON
// value: empty text and anything but blanks after the value are errors.
Result<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return {{}, Error(ec, "json: " + ec.message())};
  return {std::move(v), {}};
}

// Carries Boost.JSON's not_exact code, so callers can test the code and leave the text, such as
// "json: cannot decode string into int", for the log.
Error typeError(std::string_view found, std::string_view wanted) {
  return Error(make_error_code(boost::json::error::not_exact),
               fmt::format("json: cannot decode {} into {}", found, wanted));
}

}  // namespace detail

}  // namespace redis
