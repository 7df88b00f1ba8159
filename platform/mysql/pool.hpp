// Connection pools and transactions.
//
//   auto pool = mysql::Pool::create(config, {.maxOpen = 10, .maxIdle = 10, .maxLifetime = 180s});
//   auto [rows, err] = co_await pool.query(ctx, "SELECT id, name FROM t WHERE fbID = ?", fbID);
//   for (const auto& row : rows) { int64_t id; std::string name; if (auto e = row.scan(id, name)) ... }
//   auto [row, err2] = co_await pool.queryRow(ctx, "SELECT ...", id);   // err2.is(mysql::errc::no_rows)
//   auto [res, err3] = co_await pool.exec(ctx, "UPDATE t SET a = ? WHERE id = ?", std::nullopt, id);
//   auto [tx, err4] = co_await pool.begin(ctx);  // tx.exec(...), co_await tx.commit(ctx)
//
// Statements are always prepared with bound parameters; nothing is spliced into SQL text. Every call may be
// made from any thread and any strand. The MySQL sockets are driven by Connector/C's non-blocking API,
// each on one thread (the library's suspended calls cannot move between threads): on the I/O threads handed
// over with driveConnectionsOn, or else on one database event-loop thread. Callers only wait, they never
// block. A call waits for a free connection when maxOpen are in use; cancelling the
// awaiting coroutine (or the context's deadline passing) ends that wait, and ends the wait for a running
// statement, whose connection finishes the statement in the background before it is reused.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/mysql/config.hpp"
#include "platform/mysql/errors.hpp"
#include "platform/mysql/value.hpp"

namespace boost::asio {
class io_context;
}

namespace platform::mysql {

// Pools made from now on drive their connections on these io_contexts, each run by one thread, instead of
// the database loop thread: maxOpen and maxIdle are split between them, and a call made on one of those
// threads uses that thread's share, so it is sent and answered without passing to another thread. Calls
// from other threads go to the shares in turn. Set once at start-up, before the first pool.
void driveConnectionsOn(const std::vector<boost::asio::io_context*>& ioContexts);

struct PoolOptions {
  int maxOpen = 10;                          // connections in use, idle or being opened; further callers wait
  int maxIdle = 2;                           // idle connections kept for reuse (at most maxOpen)
  std::chrono::milliseconds maxLifetime{0};  // an older connection is closed instead of reused; 0: no limit
  size_t statementCache = 64;                // prepared statements kept per connection; 0: none
};

struct PoolStats {
  int open = 0;  // connections in use, idle or being opened
  int idle = 0;
  int waiting = 0;      // callers waiting for a connection
  uint64_t opened = 0;  // connections opened since the pool was made
  uint64_t waits = 0;   // times a caller had to wait for a connection
};

// What a pool with a standby tells its owner; any may be empty. Called on the thread that noticed.
struct StandbyEvents {
  std::function<void(const Error&)> unreachable;  // the pool stopped answering: statements go to the standby
  std::function<void()> sentToStandby;            // a statement went to the standby instead of the pool
  std::function<void()> back;                     // the pool answers again: statements go to it again
};

class Tx;

namespace detail {
struct PoolState;
struct TxState;
struct PoolOwner;
struct Standby;

enum class Kind { query, exec, ping, begin, commit, rollback };

struct Request {
  Kind kind = Kind::query;
  std::string sql;
  std::vector<Param> params;
  std::optional<Context::Clock::time_point> deadline;
};

struct Outcome {
  Error err;
  Rows rows;
  ExecResult exec;
  std::shared_ptr<TxState> tx;
};

// Where a statement runs: a pool (any free connection) or a transaction (its own connection); a pool's
// statements go to its standby while the pool cannot be reached.
struct Target {
  std::shared_ptr<PoolState> pool;
  std::shared_ptr<TxState> tx;
  std::shared_ptr<Standby> standby;
};

boost::asio::awaitable<Outcome> submit(Target target, Request request);
boost::asio::awaitable<Result<Rows>> rowsOf(Target target, Request request);
boost::asio::awaitable<Result<Row>> rowOf(Target target, Request request);
boost::asio::awaitable<Result<ExecResult>> execOf(Target target, Request request);
boost::asio::awaitable<Error> errorOf(Target target, Request request);

template <class... P>
Request request(const Context& ctx, Kind kind, std::string_view sql, const P&... params) {
  Request r;
  r.kind = kind;
  r.sql = std::string(sql);
  r.params.reserve(sizeof...(P));
  (r.params.push_back(param(params)), ...);
  r.deadline = ctx.deadline;
  return r;
}

// The statement calls shared by pools and transactions.
template <class Derived>
class Queries {
 public:
  // The rows of a statement (none for a statement that gives no result set).
  template <class... P>
  boost::asio::awaitable<Result<Rows>> query(const Context& ctx, std::string_view sql,
                                             const P&... params) const {
    return rowsOf(self().target(), request(ctx, Kind::query, sql, params...));
  }
  // The first row, or noRows() (errc::no_rows) when there is none.
  template <class... P>
  boost::asio::awaitable<Result<Row>> queryRow(const Context& ctx, std::string_view sql,
                                               const P&... params) const {
    return rowOf(self().target(), request(ctx, Kind::query, sql, params...));
  }
  // Rows affected and the last inserted ID.
  template <class... P>
  boost::asio::awaitable<Result<ExecResult>> exec(const Context& ctx, std::string_view sql,
                                                  const P&... params) const {
    return execOf(self().target(), request(ctx, Kind::exec, sql, params...));
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};
}  // namespace detail

class Pool : public detail::Queries<Pool> {
 public:
  Pool() = default;  // an empty handle; every call gives errc::empty_handle
  // Makes a pool; no connection is opened until the first statement or ping. options() and stats() are the
  // whole pool's, however its connections are spread.
  static Pool create(ConnectConfig config, PoolOptions options);

  // Begins a transaction (server default isolation, read-write) on a connection of its own.
  boost::asio::awaitable<Result<Tx>> begin(const Context& ctx) const;
  boost::asio::awaitable<Error> ping(const Context& ctx) const;

  // This pool, with `standby` taking its statements while it cannot be reached: a statement that fails
  // with a connectionFailure() is run again on the standby, the next ones go straight there, and a ping in
  // the background (at most one per probeEvery, started by a statement) finds when this pool answers
  // again. Only for statements that may run twice, such as reads. The handle is equal to this pool's.
  Pool withStandby(Pool standby, StandbyEvents events,
                   std::chrono::milliseconds probeEvery = std::chrono::seconds(1)) const;

  const PoolOptions& options() const;
  PoolStats stats() const;
  explicit operator bool() const { return owner_ != nullptr; }
  // Handles of the same pool are equal.
  friend bool operator==(const Pool& a, const Pool& b) { return a.owner_ == b.owner_; }

 private:
  friend class detail::Queries<Pool>;
  detail::Target target() const;
  std::shared_ptr<detail::PoolOwner> owner_;
  std::shared_ptr<detail::Standby> standby_;
};

// A transaction holds one connection until commit or rollback. Dropped without either, it is rolled back
// in the background and its connection returns to the pool. One statement at a time: a second one while
// another runs gives errc::tx_busy. After a cancelled statement only rollback (or dropping it) is left.
class Tx : public detail::Queries<Tx> {
 public:
  Tx() = default;
  explicit Tx(std::shared_ptr<detail::TxState> state) : state_(std::move(state)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  boost::asio::awaitable<Error> commit(const Context& ctx) const;
  boost::asio::awaitable<Error> rollback(const Context& ctx) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class detail::Queries<Tx>;
  detail::Target target() const { return {nullptr, state_}; }
  std::shared_ptr<detail::TxState> state_;
};

}  // namespace platform::mysql
