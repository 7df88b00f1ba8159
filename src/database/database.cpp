#include "database/database.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>

#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "platform/log/throttle.hpp"

namespace database {
namespace {

namespace mysql = platform::mysql;

struct PoolSlot {
  std::mutex mutex;  // held only to make or read the pool: making one does no I/O
  std::optional<mysql::Pool> pool;
  std::optional<mysql::Pool> withStandby;  // read pool only: the same pool, the main one standing by
};

PoolSlot& mainDB() {
  static PoolSlot slot;
  return slot;
}

PoolSlot& readDB() {
  static PoolSlot slot;
  return slot;
}

// Variables in the order they are read: password, user, address, schema.
using Names = std::array<const char*, 4>;
constexpr Names MAIN_VARS{"VOLUNTEER_HOURS_DB_PASS", "VOLUNTEER_HOURS_DB_USER", "VOLUNTEER_HOURS_DB_URL",
                          "VOLUNTEER_HOURS_DB_SCHEMA"};
constexpr Names READ_VARS{"VOLUNTEER_HOURS_READ_DB_PASS", "VOLUNTEER_HOURS_READ_DB_USER",
                          "VOLUNTEER_HOURS_READ_DB_URL", "VOLUNTEER_HOURS_READ_DB_SCHEMA"};

// Opens the pool unless it exists; concurrent first callers make it once.
platform::Error connect(PoolSlot& slot, const Names& names, const mysql::PoolOptions& options) {
  std::lock_guard lock(slot.mutex);
  if (slot.pool) return {};
  std::array<std::string, 4> values;
  for (size_t i = 0; i < names.size(); ++i) {
    values[i] = platform::getenv(names[i]);
    if (values[i].empty())
      return platform::Error::fromText(fmt::format("enviroment variable {} is not set", names[i]));
  }
  auto [config, err] = mysql::makeConfig(values[1], values[0], values[2], values[3]);
  if (err) return err;
  slot.pool = mysql::Pool::create(std::move(config), options);
  return {};
}

template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

// The fall-back line would otherwise come with every read while the read pool cannot be had.
platform::log::Throttle& fallbackLine() {
  static platform::log::Throttle throttle(std::chrono::minutes(1));
  return throttle;
}

std::optional<mysql::Pool> current(PoolSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.pool;
}

// While the read database cannot be reached: one line a minute, with the reads sent to main meanwhile.
struct Unreachable {
  platform::log::Throttle line{std::chrono::minutes(1)};
  platform::log::Throttle backLine{std::chrono::minutes(1)};
  std::mutex mutex;
  std::string error;  // of the last time it went away
};

Unreachable& unreachable() {
  static Unreachable u;
  return u;
}

mysql::StandbyEvents readStandbyEvents() {
  mysql::StandbyEvents events;
  events.unreachable = [](const platform::Error& err) {
    Unreachable& u = unreachable();
    std::lock_guard lock(u.mutex);
    u.error = err.message();
  };
  events.sentToStandby = [] {
    Unreachable& u = unreachable();
    if (auto reads = u.line.note()) {
      std::lock_guard lock(u.mutex);
      platform::log::warn("Read database unreachable, reads go to the main database",
                          {{"error", u.error}, {"reads_sent_to_main", *reads}});
    }
  };
  events.back = [] {
    if (unreachable().backLine.note()) platform::log::info("Read database answers again, reads go to it");
  };
  return events;
}

// The read pool, once made; with the main pool standing by whenever that one can be had.
std::optional<mysql::Pool> readPool() {
  PoolSlot& slot = readDB();
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.pool || slot.withStandby) return slot.withStandby ? slot.withStandby : slot.pool;
  }
  std::optional<mysql::Pool> main = current(mainDB());
  if (!main && !internal::connectToDB()) main = current(mainDB());
  std::lock_guard lock(slot.mutex);
  if (main && !slot.withStandby) slot.withStandby = slot.pool->withStandby(*main, readStandbyEvents());
  return slot.withStandby ? slot.withStandby : slot.pool;
}

}  // namespace

namespace internal {

platform::Error connectToDB() {
  return connect(mainDB(), MAIN_VARS, MAIN_DB_POOL);
}

platform::Error connectToReadDB() {
  return connect(readDB(), READ_VARS, READ_DB_POOL);
}

void resetForTesting() {
  for (PoolSlot* slot : {&mainDB(), &readDB()}) {
    std::lock_guard lock(slot->mutex);
    slot->pool.reset();
    slot->withStandby.reset();
  }
  fallbackLine().reset();
  unreachable().line.reset();
  unreachable().backLine.reset();
}

}  // namespace internal

platform::Result<mysql::Pool> GetDB(bool readOnly) {
  if (readOnly) {
    if (auto pool = readPool()) return {*pool, {}};
    platform::Error err = internal::connectToReadDB();
    if (!err) return {*readPool(), {}};
    if (auto reads = fallbackLine().note()) {
      platform::log::printf(
          "Error getting read DB, falling back to main. Error {}. Reads sent to main since the last line: "
          "{}\n",
          err, *reads);
    }
  }
  if (auto pool = current(mainDB())) return {*pool, {}};
  if (platform::Error err = internal::connectToDB()) return {{}, err};
  return {*current(mainDB()), {}};
}

// The pool is looked up when the call is made, so the context is never read after the caller's frame moved
// on.
boost::asio::awaitable<platform::Result<mysql::Tx>> GetTx(const platform::Context& ctx) {
  auto [pool, err] = GetDB(false);
  if (err) return ready(platform::Result<mysql::Tx>{{}, err});
  return pool.begin(ctx);
}

boost::asio::awaitable<platform::Error> CheckDatabaseConnection(const platform::Context& ctx) {
  auto [pool, err] = GetDB(false);
  if (err) return ready(err);
  return pool.ping(ctx);
}

}  // namespace database
