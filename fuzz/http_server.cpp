// Bytes from a client, through the server's own code in process: one loopback connection per input to a
// server with the service's engine chain (tracing, access log, recovery) in front of routes that read
// every part of a request. Whatever is sent, the server answers in HTTP or closes the connection, never
// faults (no 500: the handlers here cannot fail), never hangs, and logs records that stay JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "observability/middleware/middleware.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/ip.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "support.hpp"

namespace asio = boost::asio;
namespace http = platform::http;
using asio::ip::tcp;

namespace {

// Reads every part of the request; the answer gives only sizes, so no input text can look like a status.
asio::awaitable<void> echoRequest(http::Exchange& x) {
  size_t total = x.method().size() + x.path().size() + x.clientIP().size() + x.body().size();
  for (const char* key : {"username", "email", "token"}) total += x.query(key).value_or("").size();
  total += x.cookie("larderlyClientToken").value_or("").size();
  for (const char* name : {"id", "typeID"}) total += x.param(name).size();
  FUZZ_CHECK(http::IP::parse(x.clientIP()).has_value());
  x.text(200, std::to_string(total));
  co_return;
}

struct Fixture {
  asio::io_context ioc{1};
  http::Router router;
  std::unique_ptr<http::Server> server;
  tcp::endpoint endpoint;

  Fixture() {
    fuzzsupport::installCheckingLog();
    router.useAlsoOnRefusals(observability::tracing::Middleware("basquin"));
    router.useAlsoOnRefusals(observability::middleware::StructuredAccessLog());
    router.use(observability::middleware::StructuredRecovery());
    // loopback peers are proxies here, so the forwarding headers are read too
    router.setTrustedProxies({*http::NetworkBlock::parseCIDR("127.0.0.0/8")});
    auto root = router.root();
    root.GET("/health", {echoRequest});
    auto api = root.group("/api");
    api.GET("/me", {echoRequest});
    api.GET("/signupDetails/:id", {echoRequest});
    api.PUT("/verifyEmail", {echoRequest});
    api.POST("/signup", {echoRequest});
    api.GET("/appointments/types/:typeID/slots", {echoRequest});
    api.POST("/appointments/:id/cancel", {echoRequest});
    api.DELETE("/cart", {echoRequest});

    http::ServerLimits limits;
    limits.bodyBytes = 64 * 1024;  // small enough that inputs reach it
    limits.readTimeout = std::chrono::seconds(2);
    limits.idleTimeout = std::chrono::seconds(2);
    server = std::make_unique<http::Server>(ioc.get_executor(), router, limits);
    if (auto err = server->listenOn({tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}, "127.0.0.1:0"))
      fuzzsupport::fail("cannot listen");
    endpoint = server->localEndpoint();
    asio::co_spawn(ioc, server->serve(), asio::detached);
  }
};

asio::awaitable<void> client(tcp::endpoint ep, std::string_view input, std::string& answer, bool& done) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(ep, asio::use_awaitable);
  auto [wec, wn] =
      co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char buf[16384];
  while (!wec) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    answer.append(buf, n);
    if (rec) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer;
  bool done = false;
  asio::co_spawn(f->ioc, client(f->endpoint, input, answer, done), asio::detached);
  // the server's deadlines bound this: a hang is libFuzzer's timeout
  while (!done) f->ioc.run_one();
  // and the server's side of the connection finishes before the next input
  while (f->server->openConnections() != 0) f->ioc.run_one();

  if (!answer.empty()) {
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(answer.find(" 500 Internal Server Error\r\n") == std::string::npos);
  }
  return 0;
}
