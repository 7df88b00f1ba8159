#include "platform/http/server.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/log/log.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

struct Server::State {
  asio::any_io_executor executor;
  const Router& router;
  ServerLimits limits;
  tcp::acceptor acceptor;
  State(asio::any_io_executor ex, const Router& r, ServerLimits l)
      : executor(ex), router(r), limits(l), acceptor(ex) {}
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

// Answers a request that could not be read, then the connection closes.
asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status, std::string_view text) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.set(bhttp::field::date, httpDate());
  res.body() = std::string(status == 400 ? "400 Bad Request" : text);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

// The bytes that follow a request are read while its handler runs: that read is both the start of the next
// request and the way a client that goes away is noticed, which cancels the handler's work at once.
class NextBytes {
 public:
  NextBytes(beast::tcp_stream& stream, beast::flat_buffer& buffer)
      : stream_(stream), buffer_(buffer), arrived_(stream.get_executor()) {}

  // Starts reading unless a read is already under way.
  void start(asio::cancellation_signal* onClose) {
    onClose_ = onClose;
    if (pending_) return;
    pending_ = true;
    done_ = false;
    arrived_.expires_at(asio::steady_timer::time_point::max());
    stream_.socket().async_read_some(buffer_.prepare(4096), [this](beast::error_code ec, size_t n) {
      buffer_.commit(n);
      pending_ = false;
      done_ = true;
      ec_ = ec;
      if (ec && onClose_) onClose_->emit(asio::cancellation_type::terminal);
      arrived_.cancel();
    });
  }
  void stopWatching() { onClose_ = nullptr; }

  // Waits until the read has finished, or until the deadline; false when the deadline came first.
  asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) {
    if (!done_) {
      arrived_.expires_at(deadline);
      co_await arrived_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!done_) co_return false;
    }
    done_ = false;
    co_return true;
  }
  const beast::error_code& error() const { return ec_; }
  bool pending() const { return pending_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  asio::steady_timer arrived_;
  asio::cancellation_signal* onClose_ = nullptr;
  bool pending_ = false;
  bool done_ = false;
  beast::error_code ec_;
};

asio::awaitable<void> serveOne(const Router& router, Exchange& x) {
  co_await router.serve(x);
}

asio::awaitable<void> session(std::shared_ptr<Server::State> state, tcp::socket socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec).address();
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  NextBytes next(stream, buffer);
  const ServerLimits& limits = state->limits;
  for (;;) {
    // Wait for the next request with the idle timeout, then read it whole under the read deadline.
    if (buffer.size() == 0) {
      next.start(nullptr);
      if (!co_await next.wait(std::chrono::steady_clock::now() + limits.idleTimeout)) break;
      if (next.error()) break;
    }
    stream.expires_after(limits.readTimeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    std::tie(ec, std::ignore) =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
      std::tie(ec, std::ignore) =
          co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
    }
    if (!ec && !parser.is_done())
      std::tie(ec, std::ignore) =
          co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) break;
    if (ec == bhttp::error::header_limit) {
      co_await refuse(stream, 431, "431 Request Header Fields Too Large");
      break;
    }
    if (ec == bhttp::error::body_limit) {
      co_await refuse(stream, 413, "413 Request Entity Too Large");
      break;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
        co_await refuse(stream, 400, {});
      break;
    }
    stream.expires_never();

    Exchange x(parser.release(), peer);
    if (!x.validTarget()) {
      co_await refuse(stream, 400, {});
      break;
    }
    // The handler runs with its own cancellation, which a closed connection triggers. (Bytes of a
    // pipelined request already read come first; the connection is not watched behind them.)
    asio::cancellation_signal clientGone;
    if (buffer.size() == 0) next.start(&clientGone);
    co_await asio::co_spawn(executor, serveOne(state->router, x),
                            asio::bind_cancellation_slot(clientGone.slot(), asio::use_awaitable));
    next.stopWatching();
    if (!next.pending() && next.error()) break;  // nobody left to answer

    Response& res = x.response();
    finish(res, x.request());
    bool keepAlive = res.keep_alive();
    stream.expires_after(limits.readTimeout);
    if (x.request().method() == bhttp::verb::head) {
      bhttp::response<bhttp::empty_body> head{res.result(), res.version()};
      for (const auto& f : res) head.insert(f.name_string(), f.value());
      beast::http::response_serializer<bhttp::empty_body> sr{head};
      std::tie(ec, std::ignore) =
          co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) =
          co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }
    stream.expires_never();
    if (ec || !keepAlive) break;
    // the bytes read meanwhile belong to the next request
    if (!next.pending() && next.error()) break;
    if (!next.pending() && buffer.size() == 0) continue;
    if (next.pending() && !co_await next.wait(std::chrono::steady_clock::now() + limits.idleTimeout)) break;
    if (next.error()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (next.pending()) {
    // the read still refers to this frame: end it and wait for it
    stream.socket().close(ec);
    co_await next.wait(std::chrono::steady_clock::time_point::max());
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, const Router& router, ServerLimits limits)
    : state_(std::make_shared<State>(executor, router, limits)) {}

Server::~Server() = default;

asio::awaitable<Error> Server::listen(std::string address) {
  if (address.empty()) address = ":80";
  auto fail = [&](const Error& e) { return e.wrap("listen tcp"); };
  auto [hp, err] = splitHostPort(address);
  if (err) co_return fail(err);
  auto [port, perr] = parsePort(hp.port);
  if (perr) co_return fail(perr);

  tcp::endpoint endpoint;
  if (hp.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver resolver(state_->executor);
    auto [rec, results] = co_await resolver.async_resolve(
        hp.host, std::to_string(port), tcp::resolver::passive, asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty())
      co_return fail(Error(rec, fmt::format("lookup {}: {}", hp.host, rec ? rec.message() : "no such host")));
    endpoint = results.begin()->endpoint();
  }

  auto& acceptor = state_->acceptor;
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && hp.host.empty()) {  // no IPv6 on this machine: every IPv4 interface instead
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
  }
  // "listen tcp 127.0.0.1:80: bind: ..." names the address that failed
  auto failAt = [&](std::string_view step) {
    return Error(ec, fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
  };
  if (ec) co_return failAt("socket");
  if (endpoint.protocol() == tcp::v6() && hp.host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    co_return failAt("bind");
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return failAt("listen");
  co_return Error{};
}

asio::awaitable<Error> Server::serve() {
  auto state = state_;
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->executor),
                                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Running out of descriptors is passing trouble; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        asio::steady_timer pause(state->executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return Error(ec, fmt::format("accept tcp {}: {}", localEndpoint().port(), ec.message()));
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(state, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        platform::log::error("HTTP connection failed", {{"error", ex.what()}});
      }
    });
  }
}

tcp::endpoint Server::localEndpoint() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

}  // namespace platform::http
