#include "platform/httpclient/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/core/error_category.hpp"
#include "platform/core/env.hpp"
#include "platform/httpclient/url.hpp"
#include "platform/log/log.hpp"
#include "platform/telemetry/propagation.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {}  // namespace

const boost::system::error_category& category() {
  static const ErrorCategory<error> c("httpclient", "httpclient error",
                                      {{error::invalid_url, "invalid URL"},
                                       {error::unsupported_scheme, "unsupported URL"},
                                       {error::invalid_header, "invalid header"},
                                       {error::timeout, "deadline exceeded"},
                                       {error::cancelled, "cancelled"},
                                       {error::body_too_large, "answer body too large"},
                                       {error::overloaded, "too many calls in flight"}});
  return c;
}

boost::system::error_code make_error_code(error e) {
  return {static_cast<int>(e), category()};
}

namespace {

using TlsStream = beast::ssl_stream<tcp::socket>;

// One kept-alive connection. It belongs to the io_context it was opened on (contextSerial).
struct Connection {
  explicit Connection(asio::any_io_executor ex) : plain(std::in_place, ex) {}
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  uint64_t contextSerial = 0;
  std::string key;
  std::optional<tcp::socket> plain;  // until a TLS stream takes it over
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

// An idle connection the server has closed (or written to out of turn) is not worth a request. Servers
// close idle connections after seconds, not milliseconds, so a connection back in the pool only briefly
// is not asked (a syscall on every call of a busy client); the repeat of a request that found its
// reused connection closed covers the rest.
constexpr auto kTrustIdleFor = std::chrono::milliseconds(500);

bool stillUsable(Connection& c) {
  if (Clock::now() - c.idleSince < kTrustIdleFor) return true;
  char byte;
  ssize_t n = ::recv(c.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Unread bytes on an idle TLS connection may be a session ticket; on plain HTTP they are garbage.
  return c.tls.has_value();
}

std::atomic<uint64_t> contextSerials{0};

}  // namespace

// The idle connections of one Client, per io_context (a "shard") and per pool key.
struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  explicit Pool(const Options& o) : options(o) {}

  // Made on the first TLS connection: reading the trusted roots costs a tenth of a second, which a
  // client that only speaks plain HTTP should not pay.
  ssl::context& tls() {
    std::call_once(tlsOnce, [this] {
      tlsContext.emplace(ssl::context::tls_client);
      tlsContext->set_default_verify_paths();  // reads SSL_CERT_FILE and SSL_CERT_DIR
      tlsContext->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
    });
    return *tlsContext;
  }

  struct Shard {
    std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;  // oldest first
    size_t count = 0;
  };

  // Makes the shard of a context; true when it is new.
  bool ensureShard(uint64_t serial) {
    std::lock_guard lock(mutex);
    return shards.try_emplace(serial).second;
  }

  std::unique_ptr<Connection> take(uint64_t serial, const std::string& key) {
    for (;;) {
      std::vector<std::unique_ptr<Connection>> dead;
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mutex);
        auto s = shards.find(serial);
        if (s == shards.end()) return nullptr;
        expire(s->second, dead);
        auto it = s->second.idle.find(key);
        if (it == s->second.idle.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());  // the most recently used is the least likely to be closed
        it->second.pop_back();
        --s->second.count;
      }
      dead.clear();
      if (stillUsable(*c)) return c;
    }
  }

  void put(std::unique_ptr<Connection> c) {
    std::vector<std::unique_ptr<Connection>> dead;
    std::lock_guard lock(mutex);
    auto s = shards.find(c->contextSerial);
    if (closed || s == shards.end()) {
      dead.push_back(std::move(c));
      return;
    }
    Shard& shard = s->second;
    expire(shard, dead);
    auto& list = shard.idle[c->key];
    if (list.size() >= options.maxIdlePerHost) {
      dead.push_back(std::move(c));
      return;
    }
    c->idleSince = Clock::now();
    list.push_back(std::move(c));
    ++shard.count;
    while (shard.count > options.maxIdle) {
      // Over the total: the connection idle longest goes.
      std::vector<std::unique_ptr<Connection>>* oldest = nullptr;
      for (auto& [key, l] : shard.idle)
        if (!l.empty() && (!oldest || l.front()->idleSince < oldest->front()->idleSince)) oldest = &l;
      dead.push_back(std::move(oldest->front()));
      oldest->erase(oldest->begin());
      --shard.count;
    }
  }  // sockets in `dead` close after the lock is released (declared before it)

  void expire(Shard& shard, std::vector<std::unique_ptr<Connection>>& dead) {
    auto cutoff = Clock::now() - options.idleTimeout;
    for (auto& [key, list] : shard.idle) {
      size_t n = 0;
      while (n < list.size() && list[n]->idleSince <= cutoff) ++n;
      for (size_t i = 0; i < n; ++i) dead.push_back(std::move(list[i]));
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
      shard.count -= n;
    }
  }

  void dropShard(uint64_t serial) {
    std::optional<Shard> gone;
    std::lock_guard lock(mutex);
    auto s = shards.find(serial);
    if (s == shards.end()) return;
    gone = std::move(s->second);
    shards.erase(s);
  }

  void dropIdle(bool close) {
    std::vector<Shard> gone;
    std::lock_guard lock(mutex);
    if (close) closed = true;
    for (auto& [serial, shard] : shards) {
      gone.push_back(std::move(shard));
      shard = Shard{};
    }
  }

  size_t idleCount() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [serial, shard] : shards) n += shard.count;
    return n;
  }

  Options options;
  std::once_flag tlsOnce;
  std::optional<ssl::context> tlsContext;
  std::mutex mutex;
  std::unordered_map<uint64_t, Shard> shards;
  bool closed = false;
  std::atomic<uint64_t> opened{0};
  std::atomic<size_t> inFlight{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> refusalLoggedAt{0};  // steady clock ticks of the last warning, 0 for none yet
};

namespace {

// Gives each io_context an identity that is never reused and drops the pools' idle connections of the
// context when it is destroyed (its sockets must not outlive it).
class ContextHook : public asio::execution_context::service {
 public:
  using key_type = ContextHook;
  inline static asio::execution_context::id id;

  explicit ContextHook(asio::execution_context& ctx) : service(ctx), serial_(++contextSerials) {}
  uint64_t serial() const { return serial_; }
  void watch(const std::shared_ptr<Client::Pool>& pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Client::Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& w : pools)
      if (auto p = w.lock()) p->dropShard(serial_);
  }

  uint64_t serial_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Pool>> pools_;
};

// The deadline of one call: when it passes, whatever the call waits on is closed or cancelled. It runs
// on the caller's executor, so it never races the caller's own steps.
struct Watch {
  bool done = false;
  bool fired = false;
  tcp::socket* socket = nullptr;
  std::function<void()> cancelWait;

  void fire() {
    if (done) return;
    fired = true;
    error_code ignored;
    if (socket) socket->close(ignored);
    if (cancelWait) cancelWait();
  }
};

// However a call ends, its deadline must no longer touch the connection.
class Disarm {
 public:
  explicit Disarm(Watch& w) : w_(w) {}
  ~Disarm() {
    w_.done = true;
    w_.socket = nullptr;
    w_.cancelWait = nullptr;
  }

 private:
  Watch& w_;
};

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

struct Exchanged {
  error_code ec;
  std::string step;       // where it failed
  size_t written = 0;     // request bytes written
  bool answered = false;  // some of the answer arrived
  bool reusable = false;
  Response response;
};

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kDrainMax = 64 * 1024;  // unwanted body bytes still read so the connection can be reused

template <class Stream>
asio::awaitable<Exchanged> exchange(Stream& stream, Connection& c, bhttp::request<bhttp::string_body>& msg,
                                    const std::function<ReadBody(unsigned)>& rule, size_t maxBody) {
  Exchanged out;
  auto [wec, wn] = co_await bhttp::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
  out.written = wn;
  if (wec) {
    out.ec = wec;
    out.step = "writing request";
    co_return out;
  }

  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);  // limited below, by the caller's rule
    if (msg.method() == bhttp::verb::head) parser->skip(true);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, c.buffer, *parser, asio::as_tuple(asio::use_awaitable));
    out.answered = out.answered || parser->got_some();
    if (ec) {
      out.ec = ec;
      out.step = "reading answer";
      co_return out;
    }
    unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers carry no body
    break;
  }

  Response& res = out.response;
  res.status = parser->get().result_int();
  ReadBody rb = rule ? rule(res.status) : ReadBody::whole(maxBody);
  if (auto cl = parser->content_length()) {
    if (!rb.truncate && *cl > rb.limit) {
      out.ec = make_error_code(error::body_too_large);
      out.step = "reading answer";
      co_return out;
    }
    res.body.reserve(static_cast<size_t>(std::min<uint64_t>(*cl, rb.limit)));
  }

  auto& body = parser->get().body();
  std::string scratch;
  size_t discarded = 0;
  bool stopped = false;
  while (!parser->is_done()) {
    bool keeping = !rb.truncate || res.body.size() < rb.limit;
    size_t old = res.body.size();
    size_t room;
    if (keeping) {
      // Room for what is still to come when the length is known (filling a larger buffer costs more
      // than the read), else a chunk; never past the limit (one byte past it to notice an overrun).
      room = kChunk;
      if (auto left = parser->content_length_remaining())
        room = std::max<size_t>(1, static_cast<size_t>(*left));
      room = std::min(room, rb.truncate ? rb.limit - old : rb.limit + 1 - std::min(old, rb.limit));
      res.body.resize(old + room);
      body.data = res.body.data() + old;
    } else {
      if (discarded >= kDrainMax) {
        stopped = true;
        break;
      }
      room = kChunk;
      scratch.resize(room);
      body.data = scratch.data();
    }
    body.size = room;
    body.more = true;
    auto [ec, n] = co_await bhttp::async_read(stream, c.buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = room - body.size;
    if (keeping) {
      res.body.resize(old + got);
    } else {
      discarded += got;
      if (got > 0) res.truncated = true;
    }
    if (!rb.truncate && res.body.size() > rb.limit) {
      out.ec = make_error_code(error::body_too_large);
      out.step = "reading answer";
      co_return out;
    }
    if (ec) {
      if (!rb.truncate) {
        out.ec = ec;
        out.step = "reading answer body";
        co_return out;
      }
      res.truncated = true;
      stopped = true;
      break;
    }
  }
  if (stopped) res.truncated = true;
  out.reusable =
      !stopped && parser->is_done() && parser->keep_alive() && msg.keep_alive() && c.buffer.size() == 0;
  res.headers = std::move(static_cast<bhttp::fields&>(parser->get()));
  co_return out;
}

std::string describe(const error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated) return "connection closed in the middle of a TLS record";
  if (ec == bhttp::error::end_of_stream) return "connection closed before an answer";
  return ec.message();
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_shared<Pool>(options_)) {}

Client::~Client() {
  pool_->dropIdle(true);
}

Stats Client::stats() const {
  return {pool_->opened.load(), pool_->idleCount(), pool_->inFlight.load(), pool_->refused.load()};
}

void Client::closeIdle() {
  pool_->dropIdle(false);
}

namespace {

struct Call {
  std::shared_ptr<Client::Pool> pool;
  const Options& options;
  const Request& request;
  const Target& target;
  asio::any_io_executor ex;
  std::shared_ptr<Watch> watch;
  uint64_t serial;

  Error fail(const error_code& code, std::string_view step, std::string_view what) const {
    return Error(code, fmt::format("{} {}: {}: {}", request.method, redactURL(request.url), step, what));
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> connect() {
    using Out = Result<std::unique_ptr<Connection>>;
    std::vector<tcp::endpoint> endpoints;
    if (target.hostIsAddress) {
      error_code ec;
      auto address = asio::ip::make_address(target.host, ec);
      if (ec) co_return Out{nullptr, fail(ec, "lookup " + target.host, ec.message())};
      endpoints.push_back(tcp::endpoint(address, static_cast<unsigned short>(std::stoi(target.port))));
    } else {
      // The lookup itself cannot be interrupted; waiting for it can, so the deadline and the caller's
      // cancellation end the wait and the lookup's late result is dropped.
      using Channel = asio::experimental::channel<void(error_code, tcp::resolver::results_type)>;
      auto channel = std::make_shared<Channel>(ex, 1);
      auto resolver = std::make_shared<tcp::resolver>(ex);
      resolver->async_resolve(target.host, target.port,
                              [channel, resolver](error_code ec, tcp::resolver::results_type r) {
                                channel->try_send(ec, std::move(r));
                              });
      watch->cancelWait = [channel] { channel->cancel(); };
      auto [ec, results] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      watch->cancelWait = nullptr;
      if (ec) co_return Out{nullptr, fail(ec, "lookup " + target.host, ec.message())};
      for (const auto& e : results) endpoints.push_back(e.endpoint());
    }

    auto c = std::make_unique<Connection>(ex);
    c->key = target.poolKey;
    c->contextSerial = serial;
    watch->socket = &*c->plain;
    auto [ec, endpoint] =
        co_await asio::async_connect(*c->plain, endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      watch->socket = nullptr;
      co_return Out{nullptr, fail(ec, fmt::format("connect {}:{}", target.host, target.port), ec.message())};
    }
    pool->opened.fetch_add(1, std::memory_order_relaxed);
    error_code ignored;
    c->plain->set_option(tcp::no_delay(true), ignored);
    if (target.tls) {
      c->tls.emplace(std::move(*c->plain), pool->tls());
      c->plain.reset();
      watch->socket = &c->tls->next_layer();
      SSL* ssl = c->tls->native_handle();
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = target.hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())
                                    : SSL_set1_host(ssl, target.host.c_str()) &&
                                          SSL_set_tlsext_host_name(ssl, target.host.c_str());
      if (ok != 1) {
        watch->socket = nullptr;
        co_return Out{nullptr,
                      fail(make_error_code(error::invalid_url), "tls", "cannot verify that host name")};
      }
      auto [hec] =
          co_await c->tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) {
        watch->socket = nullptr;
        std::string what = describe(hec);
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) what += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        co_return Out{nullptr, fail(hec, "tls handshake", what)};
      }
    }
    watch->socket = nullptr;
    co_return Out{std::move(c), {}};
  }
};

// One call, from the request message to the answer; the client's pool is `pool`.
asio::awaitable<Result<Response>> perform(const std::shared_ptr<Client::Pool>& pool, const Options& options,
                                          const Context& callCtx, const Request& request,
                                          Clock::time_point start) {
  Result<Target> parsed = parseTarget(request.url);
  if (parsed.err)
    co_return Result<Response>{{},
                               parsed.err.wrap(fmt::format("{} {}", request.method, redactURL(request.url)))};
  const Target& target = parsed.value;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Call call{pool, options, request, target, ex, std::make_shared<Watch>(), 0};
  Disarm disarm(*call.watch);

  // The request message: the caller's headers, then the ones the client owns.
  bhttp::request<bhttp::string_body> msg;
  if (!isToken(request.method))
    co_return Result<Response>{{},
                               call.fail(make_error_code(error::invalid_header), "method", "invalid method")};
  if (auto verb = bhttp::string_to_verb(request.method); verb != bhttp::verb::unknown) {
    msg.method(verb);
  } else {
    msg.method_string(request.method);
  }
  msg.target(target.requestPath);
  msg.version(11);
  for (const auto& f : request.headers) {
    if (!isToken(f.name_string()) || !isFieldValue(f.value()))
      co_return Result<Response>{
          {},
          call.fail(make_error_code(error::invalid_header), "header",
                    fmt::format("invalid header {:?}", std::string_view(f.name_string())))};
    switch (f.name()) {
      case bhttp::field::host:
      case bhttp::field::content_length:
      case bhttp::field::transfer_encoding:
      case bhttp::field::trailer:
        continue;
      default:
        msg.insert(f.name_string(), f.value());
    }
  }
  msg.set(bhttp::field::host, target.hostHeader);
  telemetry::inject(callCtx, msg);
  if (request.body) {
    msg.body() = *request.body;
    msg.content_length(msg.body().size());
  }

  // The deadline: the sooner of the client's own and the context's.
  std::optional<Clock::time_point> deadline = callCtx.deadline;
  if (options.timeout.count() > 0 && (!deadline || start + options.timeout < *deadline))
    deadline = start + options.timeout;
  if (deadline && Clock::now() >= *deadline)
    co_return Result<Response>{{},
                               call.fail(make_error_code(error::timeout), "waiting", "deadline exceeded")};
  asio::steady_timer timer(call.ex);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([w = call.watch](error_code ec) {
      if (!ec) w->fire();
    });
  }

  auto& hook = asio::use_service<ContextHook>(asio::query(call.ex, asio::execution::context));
  call.serial = hook.serial();
  if (pool->ensureShard(call.serial)) hook.watch(pool);

  Result<Response> r;
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> conn = round == 0 ? pool->take(call.serial, target.poolKey) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto [fresh, cerr] = co_await call.connect();
      if (cerr) {
        r.err = cerr;
        break;
      }
      conn = std::move(fresh);
    }
    call.watch->socket = &conn->socket();
    // (An if, not ?: with co_await in both arms, which GCC 12 miscompiles.)
    Exchanged x;
    if (conn->tls) {
      x = co_await exchange(*conn->tls, *conn, msg, request.readBody, options.maxBodyBytes);
    } else {
      x = co_await exchange(*conn->plain, *conn, msg, request.readBody, options.maxBodyBytes);
    }
    call.watch->socket = nullptr;
    if (!x.ec) {
      if (x.reusable) pool->put(std::move(conn));
      r.value = std::move(x.response);
      break;
    }
    // A kept-alive connection the server closed just as it was reused: the request never reached
    // it, so it goes again on a fresh connection (only once, and only when it is safe to repeat).
    bool cancelled = x.ec == asio::error::operation_aborted;
    if (round == 0 && reused && !x.answered && !call.watch->fired && !cancelled &&
        (idempotent(request.method) || x.written == 0))
      continue;
    r.err = call.fail(x.ec, x.step, describe(x.ec));
    break;
  }
  call.watch->done = true;
  timer.cancel();
  if (r.err && call.watch->fired)
    r.err = call.fail(make_error_code(error::timeout), "waiting", "deadline exceeded");
  else if (r.err && (r.err.is(asio::error::operation_aborted) ||
                     r.err.is(asio::experimental::error::channel_cancelled)))
    r.err = call.fail(make_error_code(error::cancelled), "waiting", "cancelled");
  co_return r;
}

}  // namespace

namespace {

// A call's place under the client's cap, given back however the call ends (its frame may be destroyed
// with its io_context, so it keeps the pool alive).
class InFlight {
 public:
  InFlight(std::shared_ptr<Client::Pool> pool, size_t cap) : pool_(std::move(pool)) {
    taken_ = pool_->inFlight.fetch_add(1, std::memory_order_relaxed) < cap || cap == 0;
    if (!taken_) pool_->inFlight.fetch_sub(1, std::memory_order_relaxed);
  }
  ~InFlight() {
    if (taken_) pool_->inFlight.fetch_sub(1, std::memory_order_relaxed);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool taken() const { return taken_; }

 private:
  std::shared_ptr<Client::Pool> pool_;
  bool taken_ = false;
};

// Counts a refusal; one record now and then, not one per call of a flood.
void noteRefusal(Client::Pool& pool, const Options& options, const Context& ctx) {
  uint64_t total = pool.refused.fetch_add(1) + 1;
  int64_t now = Clock::now().time_since_epoch().count();
  int64_t last = pool.refusalLoggedAt.load();
  constexpr int64_t kEvery = std::chrono::nanoseconds(std::chrono::seconds(10)).count();
  if ((last == 0 || now - last >= kEvery) && pool.refusalLoggedAt.compare_exchange_strong(last, now))
    log::warn(ctx, "Outgoing HTTP call refused: too many calls in flight",
              {{"client", options.name}, {"max_in_flight", options.maxInFlight}, {"refused", total}});
}

}  // namespace

size_t maxInFlightSetting(const char* variable, size_t fallback) {
  std::string raw = platform::getenv(variable);
  std::string_view text = raw;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return fallback;
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
  std::string message = fmt::format("{} is no positive number; the default applies", variable);
  log::warn(message, {{"value", text}, {"max_in_flight", fallback}});
  return fallback;
}

asio::awaitable<Result<Response>> Client::send(Context ctx, Request request) {
  auto start = Clock::now();
  InFlight slot(pool_, options_.maxInFlight);
  if (!slot.taken()) {
    noteRefusal(*pool_, options_, ctx);
    co_return Result<Response>{
        {},
        Error(make_error_code(error::overloaded),
              fmt::format("{} {}: {} calls in flight, the most this client makes at once", request.method,
                          redactURL(request.url), options_.maxInFlight))};
  }
  const std::shared_ptr<Observer>& observer = options_.observer;
  Context callCtx = observer ? observer->started(ctx, request) : ctx;

  Result<Response> result;
  try {
    result = co_await perform(pool_, options_, callCtx, request, start);
  } catch (const boost::system::system_error& e) {
    // Awaiting anything after the caller's cancellation throws.
    bool aborted = e.code() == asio::error::operation_aborted;
    result = {{},
              Error(aborted ? make_error_code(error::cancelled) : e.code(),
                    fmt::format("{} {}: {}", request.method, redactURL(request.url),
                                aborted ? "cancelled" : e.code().message()))};
  }

  if (observer) {
    if (!result.err) observer->answered(callCtx, request, result.value);
    observer->finished(callCtx, request, result.err ? 0 : result.value.status, result.err,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
  }
  co_return result;
}

}  // namespace platform::httpclient
