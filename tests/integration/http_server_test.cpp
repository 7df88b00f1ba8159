// The HTTP server over real sockets: keep-alive and pipelining, time limits, and a client that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "platform/http/server.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::Exchange;

class ServerTest : public ::testing::Test {
 protected:
  void start(platform::http::ServerLimits limits = {}) {
    server = std::make_unique<platform::http::Server>(io.get_executor(), router, limits);
    std::promise<void> listening;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto err = co_await server->listen("127.0.0.1:0");
          EXPECT_FALSE(err) << err.message();
          listening.set_value();
          co_await server->serve();
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
    listening.get_future().wait();
    port = server->localEndpoint().port();
  }
  void TearDown() override {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Sends raw bytes and reads until the server closes or the timeout passes.
  std::string exchange(const std::string& bytes, bool closeWrite, std::chrono::milliseconds timeout = 3s) {
    asio::io_context client;
    asio::ip::tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(bytes));
    if (closeWrite) s.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string out;
    std::array<char, 4096> buf;
    auto until = std::chrono::steady_clock::now() + timeout;
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      out.append(buf.data(), n);
    }
    return out;
  }

  asio::io_context io;
  platform::http::Router router;
  std::unique_ptr<platform::http::Server> server;
  std::thread thread;
  unsigned short port = 0;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  router.root().GET("/echo/:n", {[](Exchange& x) -> asio::awaitable<void> {
                      x.text(200, "n=" + std::string(x.param("n")));
                      co_return;
                    }});
  start();
  std::string out = exchange(
      "GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      false);
  auto first = out.find("n=1"), second = out.find("n=2"), third = out.find("n=3");
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(ServerTest, AClientThatGoesAwayCancelsItsHandler) {
  std::atomic<bool> cancelled{false}, finished{false};
  router.root().GET("/slow", {[&](Exchange& x) -> asio::awaitable<void> {
                      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
                      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                      cancelled = ec == asio::error::operation_aborted;
                      finished = true;
                      x.status(200);
                    }});
  start();
  auto began = std::chrono::steady_clock::now();
  exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", true, 200ms);
  while (!finished && std::chrono::steady_clock::now() - began < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(cancelled);
}

TEST_F(ServerTest, SlowAndIdleClientsAreCutOff) {
  router.root().GET("/", {[](Exchange& x) -> asio::awaitable<void> {
                      x.status(204);
                      co_return;
                    }});
  start({.readTimeout = 1s, .idleTimeout = 1s});
  auto began = std::chrono::steady_clock::now();
  // a request that never finishes its headers, and a kept-alive connection that sends nothing more
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\n", false, 5s), "");
  std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, 5s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 204")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

}  // namespace
