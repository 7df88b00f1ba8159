// The stub server's coroutines, compiled once for every test that scripts a server.
#include "integration/httpclient_stub.hpp"

namespace stub {

// Serves scripted answers, one coroutine per connection, on a single thread. accept() numbers each
// socket and hands it to session(), through a handshake in tlsSession() when there is a TLS
// context; session() then loops: read, record, ask the handler, answer. The handler and the record
// are shared with the test's thread under mutex_. The acceptor already listens, on a port the
// system picks, before the thread starts, so a client may connect as soon as the constructor
// returns.
Server::Server(std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}
Server::~Server() {
  // Drops what is still pending, such as a 3 s reply delay; the thread must be joined before the
  // members it uses go.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> Server::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    int id = ++connections_;
    if (tls_) {
      asio::co_spawn(io_, tlsSession(std::move(socket), id), asio::detached);
    } else {
      asio::co_spawn(io_, session(beast::tcp_stream(std::move(socket)), id), asio::detached);
    }
  }
}

asio::awaitable<void> Server::tlsSession(tcp::socket socket, int id) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
  auto [ec] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await session(std::move(stream), id);
}

template <class Stream>
asio::awaitable<void> Server::session(Stream stream, int id) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Received r{std::string(req.method_string()), std::string(req.target()), req, req.body(), id,
               std::chrono::steady_clock::now()};
    std::function<Reply(const Received&)> handler;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(r);
      // Copied so that it runs outside the lock and may itself call requests().
      handler = handler_;
    }
    Reply reply = handler ? handler(r) : Reply{};
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (reply.hangup) co_return;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
    if (!reply.body.empty() || reply.status != 204) res.set(bhttp::field::content_type, reply.contentType);
    res.body() = reply.body;
    if (reply.chunked) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    bool keepAlive = req.keep_alive();
    for (const auto& [k, v] : reply.headers) {
      res.set(k, v);
      if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) keepAlive = false;
    }
    // Comes after the loop, where a scripted Connection: close may have changed the outcome.
    res.keep_alive(keepAlive);
    std::tie(ec, n) = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (ec || !keepAlive || reply.dropAfter) co_return;
  }
}

}  // namespace stub
