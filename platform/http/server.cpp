#include "platform/http/server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/wire.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

struct ServerState {
  asio::any_io_executor executor;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::vector<tcp::acceptor> acceptors;
  // Set before serving, read only after: where accepted connections go (empty: strands of executor).
  std::vector<asio::any_io_executor> connectionExecutors;
  std::atomic<size_t> nextConnectionExecutor{0};
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> refusalLoggedAt{0};  // steady clock, nanoseconds; 0 before the first

  // Draining. The flag is set once, under m, after drainIdleUntil; connections read it without the lock.
  std::atomic<bool> draining{false};
  std::chrono::steady_clock::time_point drainIdleUntil;
  std::mutex m;
  std::condition_variable drained;  // the listeners closed, or the last connection ended, while draining
  bool listenersClosed = false;
  // One entry per open connection: tells it, on its own thread, that draining has begun and until when it
  // may wait for another request.
  std::list<std::function<void(std::chrono::steady_clock::time_point)>> drainNotices;

  ServerState(asio::any_io_executor ex, std::shared_ptr<const Router> r, ServerLimits l)
      : executor(ex), router(std::move(r)), limits(l) {}
};

namespace {

// The Date header, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cached = 0;
  thread_local char buf[40];
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return buf;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& addr) {
  auto fail = [&](std::string_view why) {
    return Result<HostPort>{{}, Error::fromText(fmt::format("address {}: {}", addr, why))};
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 != colon)
      return fail(close + 1 == addr.size() ? "missing port in address" : "unexpected ']' in address");
    hp.host = addr.substr(1, close - 1);
  } else {
    hp.host = addr.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  hp.port = addr.substr(colon + 1);
  return {hp, {}};
}

Result<unsigned short> parsePort(const std::string& port) {
  if (port.empty()) return {0, {}};
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && p == port.data() + port.size() && value <= 65535)
    return {static_cast<unsigned short>(value), {}};
  if (servent* s = getservbyname(port.c_str(), "tcp")) return {ntohs(static_cast<uint16_t>(s->s_port)), {}};
  return {0, Error::fromText(fmt::format("lookup tcp/{}: unknown port", port))};
}

void finish(Response& res, const Request& req) {
  res.set(bhttp::field::date, httpDate());
  if (!res.body().empty() && res.find(bhttp::field::content_type) == res.end())
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
}

// The name of the first header that no answer may carry, or nothing.
std::optional<std::string> unsafeHeader(const Response& res) {
  for (const auto& f : res) {
    if (!safeHeaderText(f.name_string()) || !safeHeaderText(f.value())) return std::string(f.name_string());
  }
  return std::nullopt;
}

// What is sent when an answer cannot be: a bare 500, and the connection closes after it.
Response bareFailure(unsigned version) {
  Response res{bhttp::status::internal_server_error, version};
  res.set(bhttp::field::date, httpDate());
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

std::string endpointText(const tcp::endpoint& e) {
  std::string host = e.address().to_string();
  return e.address().is_v6() ? fmt::format("[{}]:{}", host, e.port()) : fmt::format("{}:{}", host, e.port());
}

std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string refusalText(unsigned status) {
  switch (status) {
    case 408:
      return "408 Request Timeout";
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

// The request line of a request that ended before the parser took its first line, so its record still
// names the method and path; an empty request when the line is not one.
// Feeds the parser the bytes already read, as far as they go; an incomplete message is no error here.
void parseBuffered(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer,
                   beast::error_code& ec) {
  parser.eager(true);
  while (buffer.size() > 0 && !parser.is_done()) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

Request requestLineOf(const beast::flat_buffer& buffer) {
  Request req;
  std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string_view line = bytes.substr(0, std::min(bytes.find("\r\n"), size_t{8 * 1024}));
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1 || !line.substr(sp2 + 1).starts_with("HTTP/")) return req;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
  };
  if (!token(method) || !token(target)) return req;
  req.method_string(method);
  req.target(target);
  return req;
}

// The bytes that follow a request are read while its handler runs: that read is both the start of the next
// request and the way a connection that is gone is noticed, which cancels the handler's work at once. A
// client that only closed its sending side (a probe piping one request in) still gets its answer.
class NextBytes {
 public:
  // `gone` reaches the session's coroutine: its cancellation slot is bound to it.
  NextBytes(beast::tcp_stream& stream, beast::flat_buffer& buffer, asio::cancellation_signal& gone)
      : stream_(stream), buffer_(buffer), gone_signal_(gone), arrived_(stream.get_executor()) {}

  // Starts reading unless a read is already under way or the client has finished sending.
  void start() {
    if (pending_ || ended_ || gone_) return;
    pending_ = true;
    stream_.socket().async_read_some(buffer_.prepare(4096), [this](beast::error_code ec, size_t n) {
      buffer_.commit(n);
      pending_ = false;
      if (ec == asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        gone_ = true;
        if (watching_) gone_signal_.emit(asio::cancellation_type::terminal);
      }
      arrived_.cancel();
    });
  }
  // While watching, a connection found gone cancels the session's current work: one request's handler.
  void watch() { watching_ = true; }
  void stopWatching() { watching_ = false; }

  // Waits until no read is under way any more, or until the deadline (once draining, the drain's idle
  // deadline if sooner); false when the deadline came first.
  asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) {
    while (pending_) {
      arrived_.expires_at(draining_ ? std::min(deadline, drainUntil_) : deadline);
      auto [ec] = co_await arrived_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) break;  // the deadline; a cancel is the read ending or the drain beginning
    }
    co_return !pending_;
  }
  // Draining began: a wait for the next request ends by `until` at the latest.
  void drainBy(std::chrono::steady_clock::time_point until) {
    if (draining_) return;
    draining_ = true;
    drainUntil_ = until;
    arrived_.cancel();
  }
  bool pending() const { return pending_; }
  bool ended() const { return ended_; }  // the client closed its sending side
  bool gone() const { return gone_; }    // reset, or failed otherwise

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  asio::cancellation_signal& gone_signal_;
  asio::steady_timer arrived_;
  bool watching_ = false;
  bool draining_ = false;
  std::chrono::steady_clock::time_point drainUntil_;
  bool pending_ = false;
  bool ended_ = false;
  bool gone_ = false;
};

// One client connection; it lives in the frame of its session, which ends only after the pending read.
struct Connection {
  Connection(tcp::socket socket, std::chrono::steady_clock::time_point accepted,
             asio::cancellation_signal& gone)
      : stream(std::move(socket)), next(stream, buffer, gone), acceptedAt(accepted) {
    beast::error_code ec;
    peer = stream.socket().remote_endpoint(ec).address();
    // Answers are first offered to the socket directly (see writeAnswer): a full send buffer must then say
    // so rather than block the thread.
    stream.socket().non_blocking(true, ec);
  }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string head;  // of the answer being written
  NextBytes next;
  asio::ip::address peer;
  std::chrono::steady_clock::time_point acceptedAt;
  bool answerBegun = false;  // bytes of the current request's answer went to the socket
};

// Sends the answer; false when the connection is to close after it.
asio::awaitable<bool> writeAnswer(const Server::State& state, Connection& c, Exchange& x) {
  const ServerLimits& limits = state.limits;
  Response& res = x.response();
  finish(res, x.request());
  if (state.draining.load()) res.keep_alive(false);  // the last answer of a draining server's connection
  if (auto name = unsafeHeader(res)) {
    log::error("HTTP answer refused: CR, LF or NUL in a header",
               {{"header", *name}, {"status", res.result_int()}, {"method", x.method()}, {"path", x.path()}});
    res = bareFailure(res.version());
  }
  bool keepAlive = res.keep_alive();
  bool withBody = x.request().method() != bhttp::verb::head;
  c.answerBegun = true;
  beast::error_code ec;
  if (plainAnswer(res)) {
    c.head.clear();
    appendHead(c.head, res);
    std::array<asio::const_buffer, 2> answer{asio::buffer(c.head),
                                             withBody ? asio::buffer(res.body()) : asio::const_buffer()};
    // An answer that fits the socket's send buffer, nearly all of them, is written here at once: no write
    // deadline to arm and disarm, no trip through the event loop. What does not fit is awaited under the
    // deadline.
    size_t sent = c.stream.socket().write_some(answer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (!ec && sent < asio::buffer_size(answer)) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(answer);
      rest.consume(sent);
      c.stream.expires_after(limits.readTimeout);
      std::tie(ec, std::ignore) =
          co_await asio::async_write(c.stream, rest, asio::as_tuple(asio::use_awaitable));
      c.stream.expires_never();
    }
    // A connection keeps the head's room for its next answer, unless an answer made it unusually large.
    if (c.head.capacity() > 16 * 1024) std::string().swap(c.head);
    co_return !ec && keepAlive;
  }
  c.stream.expires_after(limits.readTimeout);
  if (!withBody) {
    bhttp::response<bhttp::empty_body> head{res.result(), res.version()};
    for (const auto& f : res) head.insert(f.name_string(), f.value());
    beast::http::response_serializer<bhttp::empty_body> sr{head};
    std::tie(ec, std::ignore) =
        co_await bhttp::async_write_header(c.stream, sr, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, std::ignore) =
        co_await bhttp::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
  }
  c.stream.expires_never();
  co_return !ec && keepAlive;
}

// A request the server answers itself: its record goes through the router's refusal middleware, then the
// answer is sent (unless the read deadline closed the socket) and the connection closes.
asio::awaitable<void> refuse(const Server::State& state, Connection& c, Request req, unsigned status) {
  Exchange x(std::move(req), c.peer);
  x.text(status, refusalText(status));
  co_await state.router->refuse(x);
  if (status == 408) co_return;  // the stream closed the socket at the deadline
  Response& res = x.response();
  res.set(bhttp::field::date, httpDate());
  res.keep_alive(false);
  res.prepare_payload();
  c.answerBegun = true;
  c.stream.expires_after(std::chrono::seconds(5));
  auto [ec, n] = co_await bhttp::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

asio::awaitable<void> serveConnection(const Server::State& state, Connection& c) {
  const ServerLimits& limits = state.limits;
  auto deadline = c.acceptedAt + limits.readTimeout;
  for (bool first = true;; first = false) {
    c.answerBegun = false;
    // Wait for the next request (the first within the read deadline, a later one within the idle timeout)
    if (c.buffer.size() == 0) {
      c.next.start();
      auto until = first ? deadline : std::chrono::steady_clock::now() + limits.idleTimeout;
      if (!co_await c.next.wait(until)) co_return;
      if (c.buffer.size() == 0) co_return;  // closed, or gone
    }
    // ... then read it whole under the read deadline.
    if (!first) deadline = std::chrono::steady_clock::now() + limits.readTimeout;
    c.stream.expires_at(deadline);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    // What the buffer already holds is parsed here: Beast completes a read that needs no I/O through a post,
    // a trip through the scheduler (and often a wake-up of another thread) for nearly every request.
    beast::error_code ec;
    size_t n = 0;
    parseBuffered(parser, c.buffer, ec);
    if (!ec && !parser.is_header_done())
      std::tie(ec, n) =
          co_await bhttp::async_read_header(c.stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
    // A body whose last coding is not chunked has no length to read it by; taking it as none would serve
    // the body as the next request.
    bool unframed = !ec && parser.get().count(bhttp::field::transfer_encoding) != 0 && !parser.chunked();
    if (!ec && !unframed && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
      std::tie(ec, n) = co_await bhttp::async_write(c.stream, cont, asio::as_tuple(asio::use_awaitable));
    }
    if (!ec && !unframed && !parser.is_done())
      std::tie(ec, n) =
          co_await bhttp::async_read(c.stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));

    unsigned refusal = 0;
    if (unframed || (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                     ec != bhttp::error::end_of_stream))
      refusal = 400;
    if (ec == bhttp::error::header_limit) refusal = 431;
    if (ec == bhttp::error::body_limit) refusal = 413;
    // a request begun but not finished in time; a connection that sent nothing is just closed
    if (ec == beast::error::timeout && (parser.is_header_done() || c.buffer.size() > 0)) refusal = 408;
    if (refusal != 0) {
      // the parser holds the request line (and the fields) once it has read them
      Request req = parser.release();
      if (req.target().empty()) req = requestLineOf(c.buffer);
      co_await refuse(state, c, std::move(req), refusal);
      co_return;
    }
    if (ec) co_return;
    c.stream.expires_never();

    Exchange x(parser.release(), c.peer);
    if (!x.validTarget()) {
      Request req = std::move(x.request());
      co_await refuse(state, c, std::move(req), 400);
      co_return;
    }
    // The handler runs in this coroutine under a cancellation state of its own, which a connection found
    // gone triggers; it is fresh for each request and replaced again once the handler is done, so a
    // cancelled handler leaves nothing behind for the connection's own work. (Bytes of a pipelined request
    // already read come first; the connection is not watched behind them.)
    std::exception_ptr fault;
    try {
      c.next.watch();
      if (c.buffer.size() == 0) c.next.start();
      co_await asio::this_coro::reset_cancellation_state();
      co_await state.router->serve(x);
    } catch (...) {
      fault = std::current_exception();
    }
    c.next.stopWatching();
    co_await asio::this_coro::reset_cancellation_state();
    if (!fault) {
      try {
        if (c.next.gone()) co_return;  // nobody left to answer
        if (!co_await writeAnswer(state, c, x)) co_return;
      } catch (...) {
        fault = std::current_exception();
      }
    }
    if (fault) {
      log::error("HTTP request failed",
                 {{"error", faultText(fault)}, {"method", x.method()}, {"path", x.path()}});
      if (!c.answerBegun) {
        c.answerBegun = true;
        Response res = bareFailure(x.request().version());
        c.stream.expires_after(std::chrono::seconds(5));
        std::tie(ec, n) = co_await bhttp::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
  }
}

// Frees the connection's place under the cap when its session ends, however it ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Server::State> state) : state_(std::move(state)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : state_(std::move(other.state_)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (state_ && state_->open.fetch_sub(1) == 1 && state_->draining.load()) {
      std::lock_guard lock(state_->m);
      state_->drained.notify_all();
    }
  }
  Server::State& state() const { return *state_; }

 private:
  std::shared_ptr<Server::State> state_;
};

using DrainNoticeTime = std::chrono::steady_clock::time_point;

// Keeps a connection on the server's list of those to tell when draining begins, for the session's life.
// Made and dropped on the connection's own thread; the notice runs there too.
class DrainNotice {
 public:
  DrainNotice(Server::State& state, const std::shared_ptr<Connection>& connection) : state_(state) {
    std::weak_ptr<Connection> weak = connection;
    auto ex = connection->stream.get_executor();
    std::lock_guard lock(state.m);
    if (state.draining.load()) {
      connection->next.drainBy(state.drainIdleUntil);
      return;
    }
    entry_ = state.drainNotices.insert(state.drainNotices.end(), [weak, ex](DrainNoticeTime until) {
      asio::post(ex, [weak, until] {
        if (auto c = weak.lock()) c->next.drainBy(until);
      });
    });
    registered_ = true;
  }
  DrainNotice(const DrainNotice&) = delete;
  DrainNotice& operator=(const DrainNotice&) = delete;
  ~DrainNotice() {
    if (!registered_) return;
    std::lock_guard lock(state_.m);
    state_.drainNotices.erase(entry_);
  }

 private:
  Server::State& state_;
  std::list<std::function<void(DrainNoticeTime)>>::iterator entry_;
  bool registered_ = false;
};

asio::awaitable<void> session(ConnectionSlot slot, tcp::socket socket,
                              std::chrono::steady_clock::time_point acceptedAt,
                              asio::cancellation_signal& gone) {
  // Shared only so that a drain notice, posted from another thread, finds it or finds it gone.
  auto connection = std::make_shared<Connection>(std::move(socket), acceptedAt, gone);
  Connection& c = *connection;
  DrainNotice notice(slot.state(), connection);
  std::exception_ptr fault;
  try {
    co_await serveConnection(slot.state(), c);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    log::error("HTTP request failed", {{"error", faultText(fault)}});
    if (!c.answerBegun) {
      Response res = bareFailure(11);
      c.stream.expires_after(std::chrono::seconds(5));
      auto [ec, n] = co_await bhttp::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
      (void)ec;
      (void)n;
    }
  }
  // Every way out closes the socket and waits for the pending read, which refers to this frame.
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (c.next.pending()) {
    c.stream.socket().close(ec);
    co_await c.next.wait(std::chrono::steady_clock::time_point::max());
  }
}

void noteRefusedConnection(Server::State& state) {
  uint64_t total = state.refused.fetch_add(1) + 1;
  // one record now and then, not one per connection of a flood
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = state.refusalLoggedAt.load();
  constexpr int64_t kEvery = std::chrono::nanoseconds(std::chrono::seconds(10)).count();
  if ((last == 0 || now - last >= kEvery) && state.refusalLoggedAt.compare_exchange_strong(last, now))
    log::warn("HTTP connection refused: too many open connections",
              {{"max_connections", state.limits.maxConnections}, {"refused", total}});
}

// A single-threaded io_context is a strand already: a connection spread to one needs no strand of its own.
asio::any_io_executor connectionExecutor(Server::State& state) {
  const auto& spread = state.connectionExecutors;
  if (spread.empty()) return asio::make_strand(state.executor);
  return spread[state.nextConnectionExecutor.fetch_add(1, std::memory_order_relaxed) % spread.size()];
}

// Serves an accepted connection on its own executor, or closes it at once when the cap is reached.
void startSession(const std::shared_ptr<Server::State>& state, tcp::socket socket) {
  auto acceptedAt = std::chrono::steady_clock::now();
  beast::error_code ec;
  size_t cap = state->limits.maxConnections;
  if (cap != 0 && state->open.load() >= cap) {
    socket.close(ec);
    noteRefusedConnection(*state);
    return;
  }
  state->open.fetch_add(1);
  ConnectionSlot slot(state);
  socket.set_option(tcp::no_delay(true), ec);
  auto ex = socket.get_executor();
  // The signal lives until the session's completion, after its last use: the handler owns it.
  auto gone = std::make_shared<asio::cancellation_signal>();
  auto& signal = *gone;
  asio::co_spawn(ex, session(std::move(slot), std::move(socket), acceptedAt, signal),
                 asio::bind_cancellation_slot(signal.slot(), [gone](std::exception_ptr e) {
                   if (e) platform::log::error("HTTP connection failed", {{"error", faultText(e)}});
                 }));
}

// On the server's executor: takes in the connections the system has already completed (their clients
// sent a request, or are about to, and would see it reset), then closes the listeners.
void closeListeners(const std::shared_ptr<Server::State>& state) {
  for (auto& acceptor : state->acceptors) {
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec && acceptor.is_open()) {
      tcp::socket socket = acceptor.accept(connectionExecutor(*state), ec);
      if (!ec) startSession(state, std::move(socket));
    }
    acceptor.close(ec);
  }
  std::lock_guard lock(state->m);
  state->listenersClosed = true;
  state->drained.notify_all();
}

asio::awaitable<Error> acceptLoop(std::shared_ptr<Server::State> state, tcp::acceptor& acceptor) {
  constexpr auto kFirstPause = std::chrono::milliseconds(5), kLongestPause = std::chrono::milliseconds(1000);
  auto pause = kFirstPause;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(connectionExecutor(*state), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      beast::error_code lec;
      auto port = acceptor.local_endpoint(lec).port();
      if (!acceptor.is_open()) {
        if (state->draining.load()) co_return Error{};  // closed by a drain: serving ended as asked
        co_return Error(ec, fmt::format("accept tcp {}: {}", port, ec.message()));
      }
      // Out of descriptors or memory, or a connection that failed on the way in: none of it ends serving.
      log::error("HTTP accept failed", {{"error", ec.message()}, {"port", port}, {"retry_in", pause}});
      asio::steady_timer timer(state->executor, pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    startSession(state, std::move(socket));
  }
}

}  // namespace

size_t defaultMaxConnections(uint64_t descriptorLimit) {
  uint64_t headroom = std::max<uint64_t>(128, descriptorLimit / 4);
  uint64_t cap = descriptorLimit > 2 * headroom ? descriptorLimit - headroom : descriptorLimit / 2;
  return static_cast<size_t>(std::max<uint64_t>(cap, 1));
}

Server::Server(asio::any_io_executor executor, std::shared_ptr<const Router> router, ServerLimits limits)
    : state_(std::make_shared<State>(executor, std::move(router), limits)) {}

Server::Server(asio::any_io_executor executor, const Router& router, ServerLimits limits)
    : Server(executor, std::shared_ptr<const Router>(std::shared_ptr<void>(), &router), limits) {}

Server::~Server() = default;

void Server::spreadConnections(std::vector<asio::any_io_executor> executors) {
  state_->connectionExecutors = std::move(executors);
}

asio::awaitable<Error> Server::listen(std::string address) {
  if (address.empty()) address = ":80";
  auto fail = [&](const Error& e) { return e.wrap("listen tcp"); };
  auto [hp, err] = splitHostPort(address);
  if (err) co_return fail(err);
  auto [port, perr] = parsePort(hp.port);
  if (perr) co_return fail(perr);

  std::vector<tcp::endpoint> endpoints;
  if (hp.host.empty()) {
    endpoints.emplace_back(tcp::v6(), port);
  } else {
    tcp::resolver resolver(state_->executor);
    auto [rec, results] = co_await resolver.async_resolve(
        hp.host, std::to_string(port), tcp::resolver::passive, asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty())
      co_return fail(Error(rec, fmt::format("lookup {}: {}", hp.host, rec ? rec.message() : "no such host")));
    for (const auto& r : results) {
      if (std::find(endpoints.begin(), endpoints.end(), r.endpoint()) == endpoints.end())
        endpoints.push_back(r.endpoint());
    }
  }
  co_return listenOn(endpoints, address);
}

Error Server::listenOn(const std::vector<tcp::endpoint>& endpoints, const std::string& address) {
  // "every interface" is one dual-stack listener; several addresses each get a listener of their own
  bool everyInterface = endpoints.size() == 1 && endpoints.front().address().is_unspecified();
  unsigned short port = endpoints.empty() ? 0 : endpoints.front().port();
  Error firstError;
  for (tcp::endpoint endpoint : endpoints) {
    if (port != 0) endpoint.port(port);
    tcp::acceptor acceptor(state_->executor);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec && everyInterface && endpoint.protocol() == tcp::v6()) {  // no IPv6 here: every IPv4 interface
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      acceptor.open(endpoint.protocol(), ec);
    }
    std::string_view step = "socket";
    if (!ec) {
      if (endpoint.protocol() == tcp::v6()) {
        beast::error_code ignored;
        acceptor.set_option(asio::ip::v6_only(!everyInterface), ignored);
      }
      beast::error_code ignored;
      acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
      step = "bind";
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      // "listen tcp 127.0.0.1:80: bind: ..." names the address that failed
      Error e(ec, fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
      if (endpoints.size() > 1)
        log::warn("HTTP server cannot listen on one of the addresses",
                  {{"address", address}, {"endpoint", endpointText(endpoint)}, {"error", e}});
      if (!firstError) firstError = e;
      continue;
    }
    if (port == 0) port = acceptor.local_endpoint(ec).port();
    state_->acceptors.push_back(std::move(acceptor));
  }
  if (state_->acceptors.empty()) return firstError ? firstError : Error::fromText("listen tcp: no address");
  return Error{};
}

asio::awaitable<Error> Server::serve() {
  auto state = state_;
  if (state->acceptors.empty()) co_return Error::fromText("serve: not listening");
  for (size_t i = 1; i < state->acceptors.size(); ++i)
    asio::co_spawn(state->executor, acceptLoop(state, state->acceptors[i]), asio::detached);
  co_return co_await acceptLoop(state, state->acceptors.front());
}

tcp::endpoint Server::localEndpoint() const {
  beast::error_code ec;
  return state_->acceptors.empty() ? tcp::endpoint{} : state_->acceptors.front().local_endpoint(ec);
}

std::vector<tcp::endpoint> Server::localEndpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& a : state_->acceptors) {
    beast::error_code ec;
    out.push_back(a.local_endpoint(ec));
  }
  return out;
}

DrainHandle Server::drainHandle() const {
  DrainHandle handle;
  handle.state_ = state_;
  return handle;
}

void DrainHandle::drain() const {
  if (!state_) return;
  auto state = state_;
  std::vector<std::function<void(DrainNoticeTime)>> notices;
  DrainNoticeTime until;
  {
    std::lock_guard lock(state->m);
    if (state->draining.load()) return;
    until = std::chrono::steady_clock::now() + state->limits.drainIdle;
    state->drainIdleUntil = until;
    state->draining.store(true);
    notices.assign(state->drainNotices.begin(), state->drainNotices.end());
  }
  asio::post(state->executor, [state] { closeListeners(state); });
  for (const auto& notice : notices) notice(until);
}

bool DrainHandle::waitDrained(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  std::unique_lock lock(state_->m);
  return state_->drained.wait_until(lock, deadline,
                                    [&] { return state_->listenersClosed && state_->open.load() == 0; });
}

size_t Server::openConnections() const {
  return state_->open.load();
}
uint64_t Server::refusedConnections() const {
  return state_->refused.load();
}

}  // namespace platform::http
