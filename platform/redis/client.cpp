/*
 * Sends Redis commands to a single server or to a cluster, behind one Client interface that
 * Client::create picks from the options. A command is turned into wire bytes and handed to a
 * Connection; the outcome is returned, retried after a pause, or, in a cluster, followed to
 * another server. The cluster client keeps a slot map that is loaded by the first command needing
 * it and refreshed in the background when servers report changes. Its mutex guards the map, the
 * connections and the closed flag, and is not held across a co_await. A call's deadline is raced
 * against the whole operation, pauses and redirections included.
 */
#include "platform/redis/client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/connection.hpp"

// GCC 12 takes asio's frame allocator for a mismatch once coroutines are inlined into each other (a false
// positive: the frame's own operator new and delete are a pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::redis {
namespace asio = boost::asio;
using detail::Connection;
using detail::Outcome;

namespace {

// A power of two, which lets keySlot take the remainder with a mask, and small enough for shard
// indexes to fit in int16_t.
constexpr unsigned kSlots = 16384;

// Entry i is the CRC of the single byte i, worked out bit by bit from the top. For i = 1, c starts
// as 0x0100, seven shifts make it 0x8000, and the eighth pushes the top bit out and leaves 0x1021.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

// Starts from 0 and takes the high bits first. Servers work out slots with this same checksum, so
// a change here would send keys to the wrong shard.
uint16_t crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

bool nameIn(const Command& c, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (c.is(n)) return true;
  return false;
}

// Folds ASCII letters only and ignores the locale, which is enough for command options.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Commands that only read, and may be served by a replica.
bool readOnly(const Command& c) {
  return nameIn(c, {"GET",    "TTL",      "PTTL",      "LRANGE",   "EXISTS", "STRLEN",  "LLEN",
                    "LINDEX", "TYPE",     "MGET",      "GETRANGE", "HGET",   "HGETALL", "HEXISTS",
                    "HLEN",   "SMEMBERS", "SISMEMBER", "SCARD",    "ZRANGE", "ZSCORE",  "ZCARD"});
}

// Whether running the command a second time, when the first reply was lost, changes nothing that
// matters. Counters, NX sets and deletions are not: their second run would change the data or the answer.
bool retrySafe(const Command& c) {
  if (readOnly(c) || nameIn(c, {"PING", "ECHO", "EXPIRE", "PEXPIRE", "EXPIREAT", "PEXPIREAT"})) return true;
  if (c.is("CLUSTER")) return c.size() > 1 && (equalsNoCase(c[1], "SLOTS") || equalsNoCase(c[1], "NODES"));
  if (c.is("SET")) {
    // Options start at index 3, after the name, the key and the value, so a key or value that
    // happens to be "NX" is not taken for one. With NX or XX a second run could answer
    // differently, and with GET it would return the value just written.
    for (size_t i = 3; i < c.size(); ++i)
      if (equalsNoCase(c[i], "NX") || equalsNoCase(c[i], "XX") || equalsNoCase(c[i], "GET")) return false;
    return true;
  }
  return false;
}

// A pipeline is resent as a whole, so one command that must not run twice rules out the retry for
// all of them.
bool allRetrySafe(const std::vector<Command>& cmds) {
  for (const auto& c : cmds)
    if (!retrySafe(c)) return false;
  return true;
}

// Index of the first key, 0 for a command without keys.
size_t firstKey(const Command& c) {
  if (c.size() < 2) return 0;
  if (nameIn(c, {"PING",      "ECHO",    "INFO",   "TIME",     "DBSIZE",  "CLUSTER", "READONLY",
                 "READWRITE", "ASKING",  "AUTH",   "SELECT",   "CLIENT",  "CONFIG",  "COMMAND",
                 "FLUSHALL",  "FLUSHDB", "SCRIPT", "FUNCTION", "KEYS",    "SCAN",    "RANDOMKEY",
                 "WAIT",      "HELLO",   "ACL",    "DEBUG",    "LATENCY", "SLOWLOG", "PUBLISH"}))
    return 0;
  if (nameIn(c, {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO", "FCALL", "FCALL_RO"})) {
    int64_t n = 0;
    std::string_view s = c[2];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // With "EVAL script 2 a b" the key count is at 2 and the first key at 3. A count of 0 leaves
    // no key to route by, and the script may then go to any primary.
    return (ec == std::errc() && n > 0 && c.size() > 3) ? 3 : 0;
  }
  if (nameIn(c, {"OBJECT", "MEMORY"})) return c.size() > 2 ? 2 : 0;
  // A command not listed above is taken to have its first key right after its name. One with its
  // key elsewhere needs an entry, or it is routed by the wrong argument.
  return 1;
}

// Multi-key commands whose answer is a count that adds up over the keys.
bool summable(const Command& c) {
  return nameIn(c, {"DEL", "UNLINK", "EXISTS", "TOUCH"});
}

// attempt counts from 1. The wait doubles with each attempt up to the maximum, and a random point
// in its upper half is taken so that clients do not retry in step. With a minimum of 8 ms and a
// larger maximum, attempt 1 gives exactly 8 ms and attempt 3 gives 16 to 32 ms. The exponent stops
// at 20 to keep the product from overflowing, and each thread has its own generator because
// generators cannot be shared without a lock.
std::chrono::milliseconds backoff(const Options& o, int attempt) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  auto d = o.minRetryBackoff * (int64_t{1} << std::min(attempt - 1, 20));
  if (d > o.maxRetryBackoff) d = o.maxRetryBackoff;
  auto low = std::max(o.minRetryBackoff, d / 2);
  if (d <= low) return d;
  std::uniform_int_distribution<int64_t> pick(low.count(), d.count());
  return std::chrono::milliseconds(pick(rng));
}

// Makes an awaited operation hand back its error code as a value instead of throwing it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A cancelled wait comes back as Errc::cancelled, which the retry loops return at once instead of
// trying again.
asio::awaitable<platform::Error> pause(const Options& o, int attempt) {
  asio::steady_timer timer(co_await asio::this_coro::executor, backoff(o, attempt));
  auto [ec] = co_await timer.async_wait(tuple);
  if (ec) co_return platform::Error(Errc::cancelled);
  co_return platform::Error{};
}

// An awaitable does not start until it is awaited, so when the deadline has already passed nothing
// is sent. Otherwise the first of the two to finish cancels the other. A timeout does not tell
// whether the server ran the command, since the request may already have been written.
template <class T>
asio::awaitable<Result<T>> raceDeadline(Context::Clock::time_point deadline, asio::awaitable<Result<T>> op) {
  if (Context::Clock::now() >= deadline) co_return Result<T>{{}, platform::Error(Errc::timeout)};
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Result<T>{{}, platform::Error(Errc::timeout)};
}

// Without a deadline the operation is the caller's own awaitable: no coroutine frame in between.
template <class T>
asio::awaitable<Result<T>> withDeadline(std::optional<Context::Clock::time_point> deadline,
                                        asio::awaitable<Result<T>> op) {
  if (!deadline) return op;
  return raceDeadline(*deadline, std::move(op));
}

// A null context with no error means plain connections. The error-code forms of the calls are used
// so that an unreadable trust store is returned to the creator of the client rather than thrown.
// The one context is shared by the connections of a client.
Result<std::shared_ptr<asio::ssl::context>> makeTls(const TlsOptions& o) {
  if (!o.enabled) return {nullptr, {}};
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (o.caFile.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(o.caFile, ec);
  if (ec) {
    return {nullptr, platform::Error(Errc::network,
                                     fmt::format("redis: TLS trust store {}: {}",
                                                 o.caFile.empty() ? "(system)" : o.caFile, ec.message()))};
  }
  return {ctx, {}};
}

// Fills in what every connection of a client has in common. Host and port, and the database or
// read-only mode, are left for the caller to set.
detail::ConnectionSettings baseSettings(const Options& o, std::shared_ptr<asio::ssl::context> tls) {
  detail::ConnectionSettings s;
  s.tls = std::move(tls);
  s.username = o.username;
  s.password = o.password;
  s.connectTimeout = o.connectTimeout;
  s.readTimeout = o.readTimeout;
  s.writeTimeout = o.writeTimeout;
  s.maxPending = o.maxPendingCommands;
  s.maxQueuedBytes = o.maxQueuedBytes;
  s.limits.maxReplyBytes = o.maxReplyBytes;
  return s;
}

platform::Error badAddress(std::string_view a) {
  return platform::Error(Errc::network, fmt::format("redis: address {:?}: missing port", a));
}

// Whether the network failure allows another try of cmds.
bool retryable(const Outcome& o, bool safe) {
  // A request that was not sent cannot have run, so even an INCR may be tried again. Once it was
  // sent, the reply may have been lost after the command took effect, and only repeatable commands
  // qualify. Errors other than network ones are final.
  return o.err.is(Errc::network) && (!o.sent || safe);
}

// ---------------------------------------------------------------------------------------------------
// One server.

class SingleClient final : public Client {
 public:
  SingleClient(std::shared_ptr<Connection> conn, Options o) : conn_(std::move(conn)), opts_(std::move(o)) {}
  // An explicit close() may have come first, so Connection::close has to accept a second call.
  ~SingleClient() override { conn_->close(); }

  // There is one server, so the ReadFrom choice has no effect. The coroutine uses this object
  // directly, so the caller must keep the client alive until the awaitable ends.
  asio::awaitable<Result<Reply>> command(const Context& ctx, Command cmd, ReadFrom) override {
    return withDeadline(ctx.deadline, run(std::move(cmd)));
  }

  asio::awaitable<Result<std::vector<Reply>>> pipeline(const Context& ctx,
                                                       std::vector<Command> cmds) override {
    return withDeadline(ctx.deadline, runPipeline(std::move(cmds)));
  }

  void close() override { conn_->close(); }

 private:
  asio::awaitable<Result<Reply>> run(Command cmd) {
    for (int attempt = 0;; ++attempt) {
      // Built anew on each attempt, because exec takes the bytes by move.
      std::string wire = cmd.wire();
      Outcome o = co_await conn_->exec(std::move(wire), 1);
      if (!o.err) {
        Reply& r = o.replies.front();
        // An error reply is the server's answer, not a failed delivery, so it is returned without
        // a retry.
        if (r.isError()) co_return Result<Reply>{{}, r.asError()};
        co_return Result<Reply>{std::move(r), {}};
      }
      // attempt counts from 0, so maxRetries = 3 allows four tries in all.
      if (attempt >= opts_.maxRetries || !retryable(o, retrySafe(cmd))) co_return Result<Reply>{{}, o.err};
      if (auto err = co_await pause(opts_, attempt + 1)) co_return Result<Reply>{{}, err};
    }
  }

  asio::awaitable<Result<std::vector<Reply>>> runPipeline(std::vector<Command> cmds) {
    if (cmds.empty()) co_return Result<std::vector<Reply>>{};
    bool safe = allRetrySafe(cmds);
    for (int attempt = 0;; ++attempt) {
      std::string wire = wireOf(cmds);
      Outcome o = co_await conn_->exec(std::move(wire), cmds.size());
      // Error replies stay in their places in the list, unlike in run: one failed command does not
      // hide the answers of the others.
      if (!o.err) co_return Result<std::vector<Reply>>{std::move(o.replies), {}};
      if (attempt >= opts_.maxRetries || !retryable(o, safe)) co_return Result<std::vector<Reply>>{{}, o.err};
      if (auto err = co_await pause(opts_, attempt + 1)) co_return Result<std::vector<Reply>>{{}, err};
    }
  }

  std::shared_ptr<Connection> conn_;
  Options opts_;
};

// ---------------------------------------------------------------------------------------------------
// Cluster.

struct Shard {
  std::string primary;
  std::vector<std::string> replicas;
};

// Not changed once installed: a refresh puts a new object in its place, and calls holding the old
// one finish with it. A slot of -1 is served by no shard.
struct Topology {
  std::vector<Shard> shards;
  std::vector<int16_t> slots = std::vector<int16_t>(kSlots, -1);  // shard index serving each slot
};

// The address is set for Moved and Ask only. An empty one tells runOne to choose the server from
// the slot map.
struct Redirect {
  enum Kind { None, Moved, Ask, TryAgain, Down } kind = None;
  std::string address;
};

// askedHost is the host the failed command was sent to. An error that is no redirection, or whose
// address cannot be split, gives None, and the caller then passes the server's own error on.
Redirect parseRedirect(std::string_view err, std::string_view askedHost) {
  auto startsWith = [&](std::string_view p) { return err.substr(0, p.size()) == p; };
  Redirect r;
  if (startsWith("TRYAGAIN")) r.kind = Redirect::TryAgain;
  if (startsWith("CLUSTERDOWN")) r.kind = Redirect::Down;
  bool moved = startsWith("MOVED "), ask = startsWith("ASK ");
  if (!moved && !ask) return r;
  // "MOVED 3999 127.0.0.1:6381"; an empty host means the server that answered.
  size_t sp = err.rfind(' ');
  std::string_view addr = err.substr(sp + 1);
  std::string host, port;
  if (!detail::splitAddress(addr, host, port)) return r;
  if (addr.front() == ':') host = askedHost;
  r.kind = moved ? Redirect::Moved : Redirect::Ask;
  r.address = detail::joinAddress(host, port);
  return r;
}

// Each range in the reply is the first slot, the last slot, the primary and then its replicas, a
// node being a host and a port followed by details that are ignored. One malformed range rejects
// the whole reply, so a half-read map is not installed.
Result<std::shared_ptr<Topology>> parseSlots(const Reply& r, std::string_view askedHost) {
  auto bad = [](std::string_view why) {
    return Result<std::shared_ptr<Topology>>{
        nullptr, platform::Error(Errc::protocol, fmt::format("redis: CLUSTER SLOTS: {}", why))};
  };
  if (r.type != Reply::Type::Array) return bad("not an array");
  auto t = std::make_shared<Topology>();
  for (const auto& range : r.elements) {
    if (range.type != Reply::Type::Array || range.elements.size() < 3) return bad("malformed range");
    const Reply& lo = range.elements[0];
    const Reply& hi = range.elements[1];
    // These bounds are what makes indexing the slot table below valid.
    if (lo.type != Reply::Type::Integer || hi.type != Reply::Type::Integer || lo.integer < 0 ||
        hi.integer >= kSlots || lo.integer > hi.integer)
      return bad("malformed slot range");
    std::vector<std::string> nodes;
    for (size_t i = 2; i < range.elements.size(); ++i) {
      const Reply& n = range.elements[i];
      if (n.type != Reply::Type::Array || n.elements.size() < 2 || !n.elements[0].isText() ||
          n.elements[1].type != Reply::Type::Integer)
        return bad("malformed node");
      std::string host = n.elements[0].str;
      // A server that does not know its own host name sends an empty one or "?"; the host it was
      // reached by is used instead.
      if (host.empty() || host == "?") host = std::string(askedHost);
      nodes.push_back(detail::joinAddress(host, std::to_string(n.elements[1].integer)));
    }
    // Ranges with the same primary share one shard. If one node serves 0-100 and 200-300, both
    // point at the same index and 101-199 stay at -1. The replicas are those of the first range
    // seen.
    size_t idx = 0;
    while (idx < t->shards.size() && t->shards[idx].primary != nodes[0]) ++idx;
    if (idx == t->shards.size()) t->shards.push_back({nodes[0], {nodes.begin() + 1, nodes.end()}});
    for (auto s = lo.integer; s <= hi.integer; ++s)
      t->slots[static_cast<size_t>(s)] = static_cast<int16_t>(idx);
  }
  // route picks a shard by remainder and would divide by zero on an empty list.
  if (t->shards.empty()) return bad("no slots served");
  return {t, {}};
}

// Routes each command to the server of its key's slot and follows the cluster's redirections. It
// must be owned by a shared_ptr, because a background refresh holds a reference to the client
// until it ends. Each address has at most one connection in the map, made on first use.
class ClusterClient final : public Client, public std::enable_shared_from_this<ClusterClient> {
 public:
  ClusterClient(asio::any_io_executor ex, Options o, std::shared_ptr<asio::ssl::context> tls)
      : ex_(std::move(ex)), opts_(std::move(o)), settings_(baseSettings(opts_, std::move(tls))) {
    settings_.readOnly = true;  // READONLY: replicas serve reads; a no-op on primaries
  }
  ~ClusterClient() override { close(); }

  asio::awaitable<Result<Reply>> command(const Context& ctx, Command cmd, ReadFrom from) override {
    return withDeadline(ctx.deadline, runCommand(std::move(cmd), from));
  }

  asio::awaitable<Result<std::vector<Reply>>> pipeline(const Context& ctx,
                                                       std::vector<Command> cmds) override {
    // Pipelines carry no ReadFrom choice, so their reads may go to replicas when the options allow
    // it.
    return withDeadline(ctx.deadline, runMany(std::move(cmds), ReadFrom::Any));
  }

  void close() override {
    // The connections are taken out under the lock but closed after it is released, so closing
    // cannot block on, or call back into, a held mutex. The flag set with them stops connection()
    // from making new ones. A second call finds an empty map.
    std::unordered_map<std::string, std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      conns.swap(conns_);
    }
    for (auto& [addr, c] : conns) c->close();
  }

 private:
  Result<std::shared_ptr<Connection>> connection(const std::string& addr) {
    std::lock_guard lock(m_);
    if (closed_) return {nullptr, platform::Error(Errc::closed)};
    // This inserts a null entry for a new address. It has to be filled or erased before the lock
    // goes, since close() and install() use the entries without a null test.
    auto& c = conns_[addr];
    if (!c) {
      detail::ConnectionSettings s = settings_;
      if (!detail::splitAddress(addr, s.host, s.port)) {
        conns_.erase(addr);
        return {nullptr, badAddress(addr)};
      }
      c = std::make_shared<Connection>(ex_, std::move(s));
    }
    return {c, {}};
  }

  std::shared_ptr<const Topology> current() {
    std::lock_guard lock(m_);
    return topo_;
  }

  // Once a map is installed it stays until replaced, so only calls made before the first success
  // wait here. Several of them may each load it. Callers must look at the error before the map,
  // which is null when nothing has been loaded yet.
  asio::awaitable<Result<std::shared_ptr<const Topology>>> topology() {
    if (auto t = current()) co_return Result<std::shared_ptr<const Topology>>{t, {}};
    auto err = co_await loadTopology();
    co_return Result<std::shared_ptr<const Topology>>{current(), err};
  }

  // Asks the known servers, then the seeds, for the slot map; installs the first good answer.
  asio::awaitable<platform::Error> loadTopology() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::vector<std::string> candidates;
    if (auto t = current()) {
      for (const auto& s : t->shards) {
        candidates.push_back(s.primary);
        candidates.insert(candidates.end(), s.replicas.begin(), s.replicas.end());
      }
      // Random order spreads the refreshes over the servers. The configured seeds are added after
      // the shuffle, so they are tried last.
      std::shuffle(candidates.begin(), candidates.end(), rng);
    }
    candidates.insert(candidates.end(), opts_.addresses.begin(), opts_.addresses.end());
    platform::Error last(Errc::network, "redis: no cluster address");
    for (const auto& addr : candidates) {
      auto [conn, cerr] = connection(addr);
      if (cerr) {
        last = cerr;
        // A closed client or a cancelled wait would fail the same way at the next address. Other
        // errors concern this server alone, and the last one is reported if no server gives a
        // usable map.
        if (cerr.is(Errc::closed)) break;
        continue;
      }
      std::string wire = Command{"CLUSTER", "SLOTS"}.wire();
      Outcome o = co_await conn->exec(std::move(wire), 1);
      if (o.err) {
        last = o.err;
        if (o.err.is(Errc::cancelled)) break;
        continue;
      }
      if (o.replies[0].isError()) {
        last = o.replies[0].asError();
        continue;
      }
      std::string host, port;
      // Cannot fail here, as connection() has already split this address.
      detail::splitAddress(addr, host, port);
      auto [topo, perr] = parseSlots(o.replies[0], host);
      if (perr) {
        last = perr;
        continue;
      }
      install(std::move(topo));
      co_return platform::Error{};
    }
    co_return last;
  }

  // Swaps in the new map and drops connections to servers that are in neither the map nor the
  // seeds. Calls still using a dropped connection hold their own reference to it. Retiring happens
  // after the lock is released, as in close().
  void install(std::shared_ptr<const Topology> topo) {
    std::vector<std::shared_ptr<Connection>> gone;
    {
      std::lock_guard lock(m_);
      topo_ = topo;
      for (auto it = conns_.begin(); it != conns_.end();) {
        bool known =
            std::find(opts_.addresses.begin(), opts_.addresses.end(), it->first) != opts_.addresses.end();
        for (const auto& s : topo->shards) {
          if (known) break;
          known = s.primary == it->first ||
                  std::find(s.replicas.begin(), s.replicas.end(), it->first) != s.replicas.end();
        }
        if (known) {
          ++it;
        } else {
          gone.push_back(std::move(it->second));
          it = conns_.erase(it);
        }
      }
    }
    for (auto& c : gone) c->retire();
  }

  // A refresh in the background, at most one at a time.
  void refreshSoon() {
    // Whoever flips the flag from false starts the refresh; later callers rely on the one already
    // running. The completion handler clears it even when the refresh ended in an exception, or no
    // further refresh could start.
    if (refreshing_.exchange(true)) return;
    auto self = shared_from_this();
    asio::co_spawn(
        ex_, [self]() -> asio::awaitable<void> { co_await self->loadTopology(); },
        [self](std::exception_ptr) { self->refreshing_ = false; });
  }

  // Decides by the first key only; whether the other keys share its slot is left to the server to
  // check. A command without keys goes to a random primary.
  Result<std::string> route(const Topology& t, const Command& cmd, ReadFrom from) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    size_t k = firstKey(cmd);
    if (k == 0) return {t.shards[rng() % t.shards.size()].primary, {}};
    unsigned slot = keySlot(cmd[k]);
    int s = t.slots[slot];
    // The map may be out of date, so a refresh is started, but this call fails at once. The error
    // text has the form a server would send.
    if (s < 0) {
      refreshSoon();
      return {{}, platform::Error(Errc::server, fmt::format("CLUSTERDOWN Hash slot {} not served", slot))};
    }
    const Shard& shard = t.shards[static_cast<size_t>(s)];
    if (from == ReadFrom::Any && opts_.readFromReplicas && !shard.replicas.empty() && readOnly(cmd)) {
      // The primary takes part in the draw. With two replicas the pick is 0, 1 or 2: 0 falls
      // through to the primary, 1 and 2 are the replicas.
      size_t pick = rng() % (shard.replicas.size() + 1);
      if (pick > 0) return {shard.replicas[pick - 1], {}};
    }
    return {shard.primary, {}};
  }

  asio::awaitable<Result<Reply>> runCommand(Command cmd, ReadFrom from) {
    // A cluster refuses a command whose keys lie in different slots, even if one server holds them
    // all. For DEL a b c with a and c in one slot, this sends DEL a c and DEL b, and replies of 2
    // and 1 add up to 3. A key given twice is kept twice, as EXISTS counts it twice. The split
    // command is not atomic: when one part fails, others may already have taken effect.
    if (summable(cmd) && cmd.size() > 2) {
      // Keys of several slots: one command per slot, counts added.
      std::vector<std::pair<unsigned, Command>> parts;
      for (size_t i = 1; i < cmd.size(); ++i) {
        unsigned slot = keySlot(cmd[i]);
        auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == slot; });
        if (it == parts.end()) {
          parts.emplace_back(slot, Command{cmd[0]});
          // Adding an element may move the vector's storage, so the iterator is taken again.
          it = parts.end() - 1;
        }
        it->second.arg(cmd[i]);
      }
      if (parts.size() > 1) {
        std::vector<Command> cmds;
        for (auto& p : parts) cmds.push_back(std::move(p.second));
        auto [replies, err] = co_await runMany(std::move(cmds), from);
        if (err) co_return Result<Reply>{{}, err};
        int64_t sum = 0;
        for (const auto& r : replies) {
          if (r.isError()) co_return Result<Reply>{{}, r.asError()};
          if (r.type != Reply::Type::Integer)
            co_return Result<Reply>{{}, platform::Error(Errc::protocol, "redis: expected an integer reply")};
          sum += r.integer;
        }
        co_return Result<Reply>{Reply::number(sum), {}};
      }
    }
    Redirect none;
    co_return co_await runOne(std::move(cmd), from, std::move(none), 0);
  }

  // One command, following redirections; target, when given, is where the first try goes.
  asio::awaitable<Result<Reply>> runOne(Command cmd, ReadFrom from, Redirect first, int redirects) {
    std::string target = first.address;
    bool asking = first.kind == Redirect::Ask;
    int retries = 0;
    for (;;) {
      if (target.empty()) {
        auto [topo, terr] = co_await topology();
        if (terr) co_return Result<Reply>{{}, terr};
        auto [addr, rerr] = route(*topo, cmd, from);
        if (rerr) co_return Result<Reply>{{}, rerr};
        target = std::move(addr);
      }
      auto [conn, cerr] = connection(target);
      if (cerr) co_return Result<Reply>{{}, cerr};
      std::string wire;
      // ASKING covers just the next command on the connection, so both go out in one write that
      // other commands cannot split. Two replies come back, and the last is the command's own.
      if (asking) Command{"ASKING"}.appendTo(wire);
      cmd.appendTo(wire);
      Outcome o = co_await conn->exec(std::move(wire), asking ? 2 : 1);
      if (o.err) {
        if (retries >= opts_.maxRetries || !retryable(o, retrySafe(cmd))) co_return Result<Reply>{{}, o.err};
        ++retries;
        refreshSoon();
        if (auto err = co_await pause(opts_, retries)) co_return Result<Reply>{{}, err};
        // The server may have failed over, so the next try chooses again from the slot map, which
        // the refresh may have replaced during the pause.
        target.clear();
        asking = false;
        continue;
      }
      Reply& r = o.replies.back();
      if (!r.isError()) co_return Result<Reply>{std::move(r), {}};
      std::string host, port;
      detail::splitAddress(target, host, port);
      Redirect rd = parseRedirect(r.str, host);
      if (rd.kind == Redirect::None) co_return Result<Reply>{{}, r.asError()};
      if (redirects >= opts_.maxRedirects) {
        co_return Result<Reply>{
            {},
            platform::Error(Errc::redirects,
                            fmt::format("redis: too many cluster redirections ({})", r.str))};
      }
      ++redirects;
      // Moved and Ask go straight to the named server. Moved means the slot has changed hands for
      // good, hence the refresh; Ask concerns this one command during a migration and leaves the
      // map alone. TryAgain waits and repeats at the same server, keeping the ASKING state. Down
      // waits and then routes afresh.
      switch (rd.kind) {
        case Redirect::Moved:
          refreshSoon();
          target = rd.address;
          asking = false;
          break;
        case Redirect::Ask:
          target = rd.address;
          asking = true;
          break;
        case Redirect::TryAgain:
          if (auto err = co_await pause(opts_, redirects)) co_return Result<Reply>{{}, err};
          break;
        case Redirect::Down:
          refreshSoon();
          if (auto err = co_await pause(opts_, redirects)) co_return Result<Reply>{{}, err};
          target.clear();
          asking = false;
          break;
        case Redirect::None:
          break;
      }
    }
  }

  // Commands grouped by server, each group one write, all groups at once; redirected or failed commands
  // then go one by one through runOne.
  asio::awaitable<Result<std::vector<Reply>>> runMany(std::vector<Command> cmds, ReadFrom from) {
    using R = Result<std::vector<Reply>>;
    // Replies are stored by the command's index, so the caller gets them in the order of the
    // commands however they were grouped.
    std::vector<Reply> out(cmds.size());
    if (cmds.empty()) co_return R{};
    auto [topo, terr] = co_await topology();
    if (terr) co_return R{{}, terr};

    struct Group {
      std::shared_ptr<Connection> conn;
      std::vector<size_t> members;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto [addr, rerr] = route(*topo, cmds[i], from);
      // Routing of all commands is finished before the first write, so an unserved slot or bad
      // address fails the pipeline with nothing sent.
      if (rerr) co_return R{{}, rerr};
      auto found = connection(addr);
      if (found.err) co_return R{{}, found.err};
      auto conn = found.value;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.conn == conn; });
      if (it == groups.end()) {
        groups.push_back({conn, {}});
        it = groups.end() - 1;
      }
      it->members.push_back(i);
    }
    std::vector<detail::Request> requests;
    for (const auto& g : groups) {
      // The connection pointer is copied, because the group's address is needed again when the
      // replies are read.
      detail::Request req{g.conn, {}, g.members.size()};
      for (size_t i : g.members) cmds[i].appendTo(req.wire);
      requests.push_back(std::move(req));
    }
    std::vector<Outcome> outcomes = co_await detail::execAll(std::move(requests));

    std::vector<std::pair<size_t, Redirect>> again;
    // Outcome g belongs to group g and reply k to its k-th member; the order of requests and
    // members must stay as built above.
    for (size_t g = 0; g < groups.size(); ++g) {
      Outcome& o = outcomes[g];
      std::string host, port;
      detail::splitAddress(groups[g].conn->address(), host, port);
      for (size_t k = 0; k < groups[g].members.size(); ++k) {
        size_t i = groups[g].members[k];
        if (o.err) {
          // One command that cannot be repeated fails the whole pipeline, and the replies of other
          // groups are dropped although their commands may have run.
          if (!retryable(o, retrySafe(cmds[i]))) co_return R{{}, o.err};
          again.emplace_back(i, Redirect{});
          continue;
        }
        Reply& r = o.replies[k];
        Redirect rd = r.isError() ? parseRedirect(r.str, host) : Redirect{};
        if (rd.kind == Redirect::None) {
          out[i] = std::move(r);
        } else {
          if (rd.kind == Redirect::Moved) refreshSoon();
          // TryAgain and Down carry no address, so they are passed on as an empty redirect and
          // routed from the slot map.
          again.emplace_back(i, rd.kind == Redirect::Moved || rd.kind == Redirect::Ask ? rd : Redirect{});
        }
      }
    }
    // These run after the whole first round, so a repeated command may take effect later than ones
    // that follow it in the pipeline.
    for (auto& [i, rd] : again) {
      auto [reply, err] = co_await runOne(cmds[i], from, rd, 1);
      // A server error becomes an error reply in its own place, as in a pipeline that needed no
      // repeats. Other errors, such as a timeout or a closed client, end the whole call.
      if (err && !err.is(Errc::server)) co_return R{{}, err};
      out[i] = err ? Reply::error(err.message()) : std::move(reply);
    }
    co_return R{std::move(out), {}};
  }

  asio::any_io_executor ex_;
  // Must stay declared before settings_, whose initialiser reads it.
  Options opts_;
  detail::ConnectionSettings settings_;
  std::mutex m_;
  bool closed_ = false;
  std::shared_ptr<const Topology> topo_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> conns_;
  std::atomic<bool> refreshing_{false};
};

}  // namespace

unsigned keySlot(std::string_view key) {
  // Only the part between the first "{" and the next "}" is hashed, which lets callers place
  // related keys in one slot: "{u1}.a" and "{u1}.b" both hash "u1". With nothing between the
  // braces, as in "{}x", or no closing brace, the whole key counts.
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return crc16(key) & (kSlots - 1);
}

// Bad options are reported here as errors. In cluster mode the slot map is not loaded yet, so
// unreachable servers show up with the first command.
Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, Options options) {
  if (options.addresses.empty()) return {nullptr, platform::Error(Errc::network, "redis: no server address")};
  auto [tls, err] = makeTls(options.tls);
  if (err) return {nullptr, err};
  if (options.cluster) {
    // A seed that is no address is skipped when the slot map is asked for; one usable seed is enough.
    bool usable = false;
    for (const auto& a : options.addresses) {
      std::string host, port;
      usable = usable || detail::splitAddress(a, host, port);
    }
    if (!usable) return {nullptr, badAddress(options.addresses.front())};
    return {std::make_shared<ClusterClient>(std::move(ex), std::move(options), std::move(tls)), {}};
  }
  // A single-server client uses the first address only. The settings are copied out here, before
  // the options are moved into the client.
  detail::ConnectionSettings s = baseSettings(options, std::move(tls));
  s.database = options.database;
  if (!detail::splitAddress(options.addresses.front(), s.host, s.port))
    return {nullptr, badAddress(options.addresses.front())};
  auto conn = std::make_shared<Connection>(ex, std::move(s));
  return {std::make_shared<SingleClient>(std::move(conn), std::move(options)), {}};
}

}  // namespace platform::redis
