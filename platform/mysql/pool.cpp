#include "platform/mysql/pool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <list>

#include "platform/log/log.hpp"
#include "platform/mysql/internal/connection.hpp"
#include "platform/mysql/internal/loop.hpp"

namespace platform::mysql::detail {
namespace asio = boost::asio;
using ConnPtr = std::unique_ptr<Connection>;

// Everything below runs on the lane of the pool share it concerns, except where a comment says otherwise.

struct Waiter {
  explicit Waiter(const Lane& lane) : timer(lane, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  ConnPtr conn;           // handed over by release()
  bool reserved = false;  // a free slot was counted for this waiter: it opens a connection itself
  std::list<Waiter*>::iterator position;
  bool queued = false;
};

struct Op;

// One lane's share of a pool: its connections, idle list and waiters, all touched on that lane only.
struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(ConnectConfig c, PoolOptions o, Lane l, std::shared_ptr<std::atomic<bool>> noted)
      : config(std::move(c)), options(o), lane(std::move(l)), ignoredNoted(std::move(noted)) {}

  const ConnectConfig config;
  const PoolOptions options;  // this share's
  const Lane lane;

  int open = 0;  // in use, idle or being opened
  std::vector<ConnPtr> idle;
  std::list<Waiter*> waiters;
  bool closed = false;
  // the warning about ignored options is written once for the whole pool
  const std::shared_ptr<std::atomic<bool>> ignoredNoted;

  // Read by stats() from any thread.
  std::atomic<int> statOpen{0}, statIdle{0}, statWaiting{0};
  std::atomic<uint64_t> statOpened{0}, statWaits{0};

  void publish() {
    statOpen = open;
    statIdle = static_cast<int>(idle.size());
    statWaiting = static_cast<int>(waiters.size());
  }

  bool expired(const Connection& c) const {
    return options.maxLifetime.count() > 0 && Connection::Clock::now() - c.created() >= options.maxLifetime;
  }

  static asio::awaitable<void> closeConnection(ConnPtr c) { co_await c->close(); }

  void dispose(ConnPtr c) {
    --open;
    asio::co_spawn(lane, closeConnection(std::move(c)), asio::detached);
    offerSlot();
  }

  // A slot below maxOpen goes to the first waiter, which opens its own connection.
  void offerSlot() {
    if (open < options.maxOpen && !waiters.empty()) {
      Waiter* w = dequeue();
      ++open;
      w->reserved = true;
      w->timer.cancel();
    }
    publish();
  }

  Waiter* dequeue() {
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->queued = false;
    return w;
  }

  void release(ConnPtr c) {
    if (c->broken() || expired(*c)) {
      dispose(std::move(c));
      return;
    }
    if (!waiters.empty()) {
      Waiter* w = dequeue();
      w->conn = std::move(c);
      w->timer.cancel();
      publish();
      return;
    }
    if (closed || static_cast<int>(idle.size()) >= options.maxIdle) {
      dispose(std::move(c));
      return;
    }
    idle.push_back(std::move(c));
    publish();
  }

  void giveBackSlot() {
    --open;
    offerSlot();
  }

  asio::awaitable<Result<ConnPtr>> openReserved() {
    if (!config.ignoredOptions.empty() && !ignoredNoted->exchange(true)) {
      platform::log::warn("Database options without meaning for this client are ignored",
                          {{"options", fmt::format("{}", fmt::join(config.ignoredOptions, " "))},
                           {"database", config.database}});
    }
    auto result = co_await Connection::open(config, options.statementCache, lane);
    if (result.err) {
      giveBackSlot();
    } else {
      ++statOpened;
      publish();
    }
    co_return result;
  }

  asio::awaitable<Result<ConnPtr>> acquire(Op& op);

  void shutdown() {
    closed = true;
    dropIdle();
  }

  // Closes the idle connections (after the server went away they are dead, each would fail once).
  void dropIdle() {
    auto conns = std::move(idle);
    idle.clear();
    for (auto& c : conns) dispose(std::move(c));
  }
};

struct TxState {
  TxState(std::shared_ptr<PoolState> p, ConnPtr c) : pool(std::move(p)), conn(std::move(c)) {}
  // May run on any thread: by then no statement uses the connection.
  ~TxState();

  std::shared_ptr<PoolState> pool;
  ConnPtr conn;            // null once committed or rolled back
  bool busy = false;       // a statement is running
  bool abandoned = false;  // a statement was cancelled while it ran
};

struct PoolOwner {
  PoolOwner(PoolOptions o, std::vector<std::shared_ptr<PoolState>> s) : options(o), shares(std::move(s)) {}
  // The last handle is gone: close the idle connections; those in use close when released.
  ~PoolOwner() {
    for (const auto& share : shares) asio::post(share->lane, [share] { share->shutdown(); });
  }
  // The share of the calling thread's lane; a caller off every lane takes the shares in turn.
  const std::shared_ptr<PoolState>& share() {
    if (shares.size() == 1) return shares.front();
    for (const auto& share : shares)
      if (share->lane.running_in_this_thread()) return share;
    return shares[nextShare.fetch_add(1, std::memory_order_relaxed) % shares.size()];
  }
  void dropIdle() {
    for (const auto& share : shares) asio::post(share->lane, [share] { share->dropIdle(); });
  }
  const PoolOptions options;
  const std::vector<std::shared_ptr<PoolState>> shares;
  std::atomic<size_t> nextShare{0};
};

struct Standby {
  Standby(std::shared_ptr<PoolOwner> p, std::shared_ptr<PoolOwner> s, StandbyEvents e,
          std::chrono::milliseconds every)
      : primary(std::move(p)), standby(std::move(s)), events(std::move(e)), probeEvery(every) {}
  const std::shared_ptr<PoolOwner> primary;
  const std::shared_ptr<PoolOwner> standby;
  const StandbyEvents events;
  const std::chrono::steady_clock::duration probeEvery;
  std::atomic<bool> down{false};
  std::atomic<bool> probing{false};
  std::atomic<std::chrono::steady_clock::rep> lastProbe{0};  // steady clock ticks; 0 before the first
};

namespace {

asio::awaitable<void> rollbackAndRelease(std::shared_ptr<PoolState> pool, ConnPtr conn) {
  Error err = co_await conn->rollback();
  if (err) {
    --pool->open;
    co_await conn->close();
    pool->offerSlot();
    co_return;
  }
  pool->release(std::move(conn));
}

}  // namespace

TxState::~TxState() {
  if (conn) {
    Lane lane = pool->lane;
    asio::co_spawn(lane, rollbackAndRelease(std::move(pool), std::move(conn)), asio::detached);
  }
}

// One call in flight: the request, where its answer goes, and how far it got. Created on the caller's
// thread, then used on the lane; the caller's side touches only `slot` and `handler`, on its own executor.
struct Op {
  // Boost 1.81's move assignment of any_completion_handler recurses; the handler is only ever constructed.
  Op(asio::any_completion_handler<void(Outcome)> h, Target t)
      : target(std::move(t)),
        lane(target.pool ? target.pool->lane : target.tx->pool->lane),
        handler(std::move(h)) {}

  Request request;
  Target target;
  Lane lane;
  asio::any_completion_handler<void(Outcome)> handler;
  asio::any_io_executor callerExecutor;
  asio::cancellation_slot slot;

  bool finished = false;
  bool cancelled = false;
  Waiter* waiter = nullptr;
  std::optional<asio::steady_timer> deadline;

  static void finish(const std::shared_ptr<Op>& op, Outcome outcome) {
    if (op->finished) return;
    op->finished = true;
    if (op->deadline) op->deadline->cancel();
    asio::post(op->callerExecutor, [op, outcome = std::move(outcome)]() mutable {
      if (op->slot.is_connected()) op->slot.clear();
      auto handler = std::move(op->handler);
      std::move(handler)(std::move(outcome));
    });
  }

  static void cancel(const std::shared_ptr<Op>& op, Error why) {
    if (op->finished) return;
    op->cancelled = true;
    if (Waiter* w = op->waiter) {
      // Out of the queue before the caller hears of it, so what it sees of the pool is current.
      if (w->queued) {
        op->target.pool->waiters.erase(w->position);
        w->queued = false;
        op->target.pool->publish();
      }
      w->timer.cancel();
    }
    finish(op, Outcome{why, {}, {}, nullptr});
  }
};

asio::awaitable<Result<ConnPtr>> PoolState::acquire(Op& op) {
  for (;;) {
    if (op.cancelled) co_return Result<ConnPtr>{};
    while (!idle.empty()) {
      ConnPtr c = std::move(idle.back());
      idle.pop_back();
      if (expired(*c) || !c->looksAlive()) {
        dispose(std::move(c));
        continue;
      }
      publish();
      co_return Result<ConnPtr>{std::move(c), {}};
    }
    if (open < options.maxOpen) {
      ++open;
      publish();
      co_return co_await openReserved();
    }
    Waiter w(lane);
    waiters.push_back(&w);
    w.position = std::prev(waiters.end());
    w.queued = true;
    op.waiter = &w;
    ++statWaits;
    publish();
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    op.waiter = nullptr;
    if (w.queued) {
      waiters.erase(w.position);
      w.queued = false;
      publish();
    }
    if (w.conn) {
      if (op.cancelled) {
        release(std::move(w.conn));
        co_return Result<ConnPtr>{};
      }
      co_return Result<ConnPtr>{std::move(w.conn), {}};
    }
    if (w.reserved) {
      if (op.cancelled) {
        giveBackSlot();
        co_return Result<ConnPtr>{};
      }
      co_return co_await openReserved();
    }
  }
}

namespace {

asio::awaitable<void> runOnPool(std::shared_ptr<Op> op) {
  PoolState& pool = *op->target.pool;
  auto [conn, err] = co_await pool.acquire(*op);
  if (!conn) {
    Op::finish(op, Outcome{err, {}, {}, nullptr});
    co_return;
  }
  if (op->cancelled) {  // while the connection was being opened
    pool.release(std::move(conn));
    co_return;
  }
  Outcome out;
  switch (op->request.kind) {
    case Kind::query:
    case Kind::exec:
      out = co_await conn->run(op->request);
      break;
    case Kind::ping:
      out.err = co_await conn->ping();
      break;
    case Kind::begin:
      out.err = co_await conn->command("START TRANSACTION");
      // Made even if the caller has gone: dropping it then rolls back and releases the connection.
      if (!out.err) out.tx = std::make_shared<TxState>(op->target.pool, std::move(conn));
      break;
    case Kind::commit:
    case Kind::rollback:
      out.err = Error(errc::tx_done, "commit or rollback outside a transaction");
      break;
  }
  if (conn) pool.release(std::move(conn));
  Op::finish(op, std::move(out));
}

asio::awaitable<void> runOnTx(std::shared_ptr<Op> op) {
  TxState& tx = *op->target.tx;
  Kind kind = op->request.kind;
  if (!tx.conn) {
    Op::finish(op, Outcome{Error(errc::tx_done), {}, {}, nullptr});
    co_return;
  }
  if (tx.busy) {
    Op::finish(op, Outcome{Error(errc::tx_busy), {}, {}, nullptr});
    co_return;
  }
  if (tx.abandoned && kind != Kind::rollback) {
    Op::finish(op, Outcome{Error(errc::tx_abandoned), {}, {}, nullptr});
    co_return;
  }
  tx.busy = true;
  Outcome out;
  switch (kind) {
    case Kind::query:
    case Kind::exec:
      out = co_await tx.conn->run(op->request);
      break;
    case Kind::ping:
      out.err = co_await tx.conn->ping();
      break;
    case Kind::commit:
      out.err = co_await tx.conn->commit();
      break;
    case Kind::rollback:
      out.err = co_await tx.conn->rollback();
      break;
    case Kind::begin:
      out.err = Error(errc::tx_busy, "a transaction cannot begin another");
      break;
  }
  tx.busy = false;
  if (op->cancelled || tx.conn->broken()) tx.abandoned = true;
  if (kind == Kind::commit || kind == Kind::rollback) {
    ConnPtr conn = std::move(tx.conn);
    if (out.err) {
      // The transaction's fate on the server is unclear; closing the connection ends it there.
      --tx.pool->open;
      co_await conn->close();
      tx.pool->offerSlot();
    } else {
      tx.pool->release(std::move(conn));
    }
  }
  Op::finish(op, std::move(out));
}

struct Initiate {
  template <class Handler>
  void operator()(Handler&& handler, Target target, Request request) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                 asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<Op>(
        asio::any_completion_handler<void(Outcome)>(std::forward<Handler>(handler)), std::move(target));
    op->request = std::move(request);
    op->slot = slot;
    op->callerExecutor = executor;
    if (op->slot.is_connected()) {
      // Runs on the caller's side; the decision is taken on the lane.
      op->slot.assign([op](asio::cancellation_type) {
        asio::post(op->lane, [op] { Op::cancel(op, Error(asio::error::operation_aborted)); });
      });
    }
    auto start = [op] {
      if (op->request.deadline) {
        op->deadline.emplace(op->lane, *op->request.deadline);
        op->deadline->async_wait([op](boost::system::error_code ec) {
          if (!ec) Op::cancel(op, Error(asio::error::timed_out, "database call passed its deadline"));
        });
      }
      if (op->target.tx)
        asio::co_spawn(op->lane, runOnTx(op), asio::detached);
      else
        asio::co_spawn(op->lane, runOnPool(op), asio::detached);
    };
    // A call made on its lane's thread (the usual case: a request's own share) starts at once rather than
    // after a trip through the event loop; the caller hears of the outcome through a post either way.
    if (op->lane.running_in_this_thread())
      start();
    else
      asio::post(op->lane, std::move(start));
  }
};

}  // namespace

namespace {
asio::awaitable<Outcome> emptyHandle() {
  co_return Outcome{Error(errc::empty_handle), {}, {}, nullptr};
}
}  // namespace

// The operation's own awaitable: a coroutine here would cost every statement a frame more.
asio::awaitable<Outcome> submit(Target target, Request request) {
  if (!target.pool && !target.tx) return emptyHandle();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      Initiate{}, asio::use_awaitable, std::move(target), std::move(request));
}

namespace {

// How long a probe of a pool that went away may take.
constexpr std::chrono::seconds kProbeDeadline{5};

asio::awaitable<void> probe(std::shared_ptr<Standby> sb) {
  Request ping;
  ping.kind = Kind::ping;
  ping.deadline = Context::Clock::now() + kProbeDeadline;
  Target primary{sb->primary->share(), nullptr, nullptr};
  Outcome out = co_await submit(std::move(primary), std::move(ping));
  if (!out.err && sb->down.exchange(false) && sb->events.back) sb->events.back();
  sb->probing.store(false);
}

// Starts a probe of the pool unless one runs or the last began less than probeEvery ago.
void probeSoon(const std::shared_ptr<Standby>& sb, const asio::any_io_executor& executor) {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = sb->lastProbe.load();
  if (last != 0 && now - last < sb->probeEvery.count()) return;
  if (sb->probing.exchange(true)) return;
  sb->lastProbe.store(now);
  asio::co_spawn(executor, probe(sb), asio::detached);
}

asio::awaitable<Outcome> viaStandby(Target target, Request request) {
  std::shared_ptr<Standby> sb = std::move(target.standby);
  if (!sb->down.load()) {
    Request again = request;
    Outcome out = co_await submit(std::move(target), std::move(request));
    if (!connectionFailure(out.err)) co_return out;
    if (!sb->down.exchange(true)) {
      sb->primary->dropIdle();
      if (sb->events.unreachable) sb->events.unreachable(out.err);
    }
    request = std::move(again);
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  probeSoon(sb, executor);
  if (sb->events.sentToStandby) sb->events.sentToStandby();
  Target standby{sb->standby->share(), nullptr, nullptr};
  co_return co_await submit(std::move(standby), std::move(request));
}

// A pool's statement goes to its standby while the pool cannot be reached; no frame more without one.
asio::awaitable<Outcome> route(Target target, Request request) {
  if (target.standby) return viaStandby(std::move(target), std::move(request));
  return submit(std::move(target), std::move(request));
}

}  // namespace

asio::awaitable<Result<Rows>> rowsOf(Target target, Request request) {
  Outcome out = co_await route(std::move(target), std::move(request));
  co_return Result<Rows>{std::move(out.rows), std::move(out.err)};
}

asio::awaitable<Result<Row>> rowOf(Target target, Request request) {
  Outcome out = co_await route(std::move(target), std::move(request));
  if (out.err) co_return Result<Row>{{}, std::move(out.err)};
  if (out.rows.empty()) co_return Result<Row>{{}, noRows()};
  co_return Result<Row>{std::move(out.rows[0]), {}};
}

asio::awaitable<Result<ExecResult>> execOf(Target target, Request request) {
  Outcome out = co_await route(std::move(target), std::move(request));
  co_return Result<ExecResult>{out.exec, std::move(out.err)};
}

asio::awaitable<Result<Tx>> txOf(Target target, Request request) {
  Outcome out = co_await route(std::move(target), std::move(request));
  if (out.err) co_return Result<Tx>{Tx(), std::move(out.err)};
  co_return Result<Tx>{Tx(std::move(out.tx)), {}};
}

asio::awaitable<Error> errorOf(Target target, Request request) {
  Outcome out = co_await route(std::move(target), std::move(request));
  co_return std::move(out.err);
}

}  // namespace platform::mysql::detail

namespace platform::mysql {

Pool Pool::create(ConnectConfig config, PoolOptions options) {
  options.maxOpen = std::max(options.maxOpen, 1);
  options.maxIdle = std::clamp(options.maxIdle, 0, options.maxOpen);
  // The loop thread, when it is the lane, starts now, so the first statement does not pay for it. Never
  // more shares than connections: each share may open at least one.
  std::vector<detail::Lane> lanes = detail::lanes();
  int count = std::min(static_cast<int>(lanes.size()), options.maxOpen);
  auto noted = std::make_shared<std::atomic<bool>>(false);
  auto part = [count](int total, int i) { return total / count + (i < total % count ? 1 : 0); };
  std::vector<std::shared_ptr<detail::PoolState>> shares;
  for (int i = 0; i < count; ++i) {
    PoolOptions share = options;
    share.maxOpen = part(options.maxOpen, i);
    share.maxIdle = part(options.maxIdle, i);
    shares.push_back(std::make_shared<detail::PoolState>(config, share, lanes[i], noted));
  }
  Pool pool;
  pool.owner_ = std::make_shared<detail::PoolOwner>(options, std::move(shares));
  return pool;
}

detail::Target Pool::target() const {
  return {owner_ ? owner_->share() : nullptr, nullptr, standby_};
}

Pool Pool::withStandby(Pool standby, StandbyEvents events, std::chrono::milliseconds probeEvery) const {
  Pool pool = *this;
  if (owner_ && standby.owner_)
    pool.standby_ =
        std::make_shared<detail::Standby>(owner_, std::move(standby.owner_), std::move(events), probeEvery);
  return pool;
}

const PoolOptions& Pool::options() const {
  static const PoolOptions none;
  return owner_ ? owner_->options : none;
}

PoolStats Pool::stats() const {
  PoolStats s;
  if (!owner_) return s;
  for (const auto& share : owner_->shares) {
    s.open += share->statOpen;
    s.idle += share->statIdle;
    s.waiting += share->statWaiting;
    s.opened += share->statOpened;
    s.waits += share->statWaits;
  }
  return s;
}

boost::asio::awaitable<Result<Tx>> Pool::begin(const Context& ctx) const {
  detail::Request r;
  r.kind = detail::Kind::begin;
  r.deadline = ctx.deadline;
  return detail::txOf(target(), std::move(r));
}

boost::asio::awaitable<Error> Pool::ping(const Context& ctx) const {
  detail::Request r;
  r.kind = detail::Kind::ping;
  r.deadline = ctx.deadline;
  return detail::errorOf(target(), std::move(r));
}

boost::asio::awaitable<Error> Tx::commit(const Context& ctx) const {
  detail::Request r;
  r.kind = detail::Kind::commit;
  r.deadline = ctx.deadline;
  return detail::errorOf(target(), std::move(r));
}

boost::asio::awaitable<Error> Tx::rollback(const Context& ctx) const {
  detail::Request r;
  r.kind = detail::Kind::rollback;
  r.deadline = ctx.deadline;
  return detail::errorOf(target(), std::move(r));
}

}  // namespace platform::mysql
