/*
 * Serves HTTP on a loopback port with coroutines that share one io_context, run by a fixed set of
 * threads. An accept loop spawns a session per connection, and each session reads a request,
 * counts it, waits out the delay, awaits the prelude and then writes the answer, until an error or
 * a request that ends keep-alive. The delay and the call count are atomics because callers use
 * them while sessions run; the answer function and the prelude are plain members.
 */
#include "support/stub_http.hpp"

#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bench {
namespace asio = boost::asio;
namespace http = boost::beast::http;

struct StubHTTPServer::Impl {
  Answer answer;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads;
  std::atomic<uint64_t> calls{0};
  std::atomic<int64_t> delayMs{0};
  Prelude prelude;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      // The strand keeps one session's steps from overlapping. Separate connections still run in
      // parallel when there are several threads, so the answer function may be called
      // concurrently.
      asio::co_spawn(asio::make_strand(io), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    // Kept across requests, since one read may already take in the first bytes of the next
    // request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted once the request is fully read, so calls() can run ahead of the answers sent.
      calls.fetch_add(1, std::memory_order_relaxed);
      if (int64_t ms = delayMs.load(std::memory_order_relaxed); ms > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (prelude) co_await prelude();
      StubAnswer a = answer(req.method_string(), req.target(), req[http::field::authorization]);
      http::response<http::string_body> res;
      res.version(11);
      res.result(a.status);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      auto [wec, written] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }
};

StubHTTPServer::StubHTTPServer(Answer answer, int threads) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  // Spawned before the threads start: io.run() returns as soon as there is no work, and the
  // pending accept is what keeps it running.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

StubHTTPServer::~StubHTTPServer() {
  // Open sessions are abandoned rather than finished. The joins must complete before Impl goes
  // away, because the threads still use its members.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

int StubHTTPServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}
uint64_t StubHTTPServer::calls() const {
  return impl_->calls.load();
}
std::vector<std::string> backOfficeEnv(const StubHTTPServer& stub) {
  return {"MONO_INTERNAL_API_URL=http://127.0.0.1:" + std::to_string(stub.port()),
          std::string("CLIENT_ORDER_INTERNAL_API_SECRET=") + kBackOfficeSecret};
}

void StubHTTPServer::setDelay(std::chrono::milliseconds delay) {
  impl_->delayMs.store(delay.count());
}

void StubHTTPServer::setPrelude(Prelude prelude) {
  impl_->prelude = std::move(prelude);
}

boost::asio::any_io_executor StubHTTPServer::executor() const {
  return impl_->io.get_executor();
}

}  // namespace bench
