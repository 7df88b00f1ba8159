// The cost of the engine chain: basquin answering an unmatched path (tracing slot, access log written to
// all.log and standard output, recovery, global-limit slot, 404) against a bare Beast server that answers
// the same 404 with the same threads, both driven by wrk in alternating rounds.
//   bench_http_server [path/to/basquin] [seconds per round] [rounds]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/runner.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Runs as one coroutine per connection and answers requests in turn until a read or write fails or
// the client asks to close. The buffer lives outside the loop because a read may take in bytes of
// the next request, which the next pass must still find.
asio::awaitable<void> bareSession(asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found";
    res.keep_alive(req.keep_alive());
    // Has to follow the body assignment, since it derives Content-Length from the body: 18 for
    // this text.
    res.prepare_payload();
    std::tie(ec, n) = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (ec || !res.keep_alive()) break;
  }
}

// Holds the acceptor by reference, so the caller must keep it alive while the loop runs; runBare
// does so by joining its threads before its locals go.
asio::awaitable<void> bareListen(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection gets a strand of its own, so one session's steps never overlap although
    // several threads run the context.
    auto socket =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    // Fetched in its own statement because the order in which call arguments are evaluated is
    // unspecified, and the next line moves the socket away.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, bareSession(std::move(socket)), asio::detached);
  }
}

// Blocks in the joins for as long as the pending accept gives the context work.
int runBare(int port, int threads) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::co_spawn(io, bareListen(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This program is also its own baseline server: the parent starts it again with --bare and a
  // port. The check comes first so that the child never reaches the benchmark's argument parsing.
  if (argc == 3 && std::string(argv[1]) == "--bare") return runBare(std::stoi(argv[2]), bench::kThreads);

  return bench::guarded(argv, [&] {
    bench::Args args = bench::parseArgs(argc, argv, 5, 3);
    testsupport::TempDir dir("bench-http");
    bench::Service service(args.basquin, bench::mailRelayEnv(), dir.path());
    int barePort = bench::freePort();
    // The resolved path of the running executable is used, so the child starts whatever the
    // working directory or argv[0] is.
    bench::Child bare(
        {std::filesystem::canonical("/proc/self/exe").string(), "--bare", std::to_string(barePort)});
    if (!bench::waitForPort(barePort)) throw std::runtime_error("the bare server did not start");

    // Same path and query as the service is asked for below, so both sides parse an equal request
    // target.
    std::string bareURL = "http://127.0.0.1:" + std::to_string(barePort) + "/api/nothing?x=1";
    // Every answer on both sides is the 404 being measured, not a failure.
    auto notFound = [&](const std::string& url) {
      auto w = bench::runWrk(url, bench::kConcurrency, 1, args.seconds);
      w.non2xx = 0;
      return w;
    };
    auto rounds = bench::alternate(
        args.rounds, [&] { return notFound(service.url("/api/nothing?x=1")); },
        [&] { return bench::fromWrk(notFound(bareURL)); },
        [](int i, const bench::Round& r) {
          std::printf("round %d: basquin %.0f req/s, bare %.0f req/s\n", i, r.service.requestsPerSecond,
                      r.baseline.rate);
        });
    // Each side's median is taken separately, so the ratio is one of medians and may mix rounds:
    // 90, 100, 120 against 200, 250, 200 gives 100 / 200 = 0.50, though no round had that ratio.
    double s = bench::median(rounds, [](const bench::Round& r) { return r.service.requestsPerSecond; });
    double b = bench::median(rounds, [](const bench::Round& r) { return r.baseline.rate; });
    auto allLog = service.logDir() / "all.log";
    // A missing log counts as 0 bytes instead of making file_size throw.
    uintmax_t logBytes = std::filesystem::exists(allLog) ? std::filesystem::file_size(allLog) : 0;
    std::printf(
        "unmatched path through the engine chain: basquin %.0f req/s (p99 %.2f ms), bare Beast %.0f req/s "
        "(p99 %.2f ms), ratio %.2f; all.log %ju bytes\n",
        s, bench::median(rounds, [](const bench::Round& r) { return r.service.p99Ms; }), b,
        bench::median(rounds, [](const bench::Round& r) { return r.baseline.p99Ms; }), s / b, logBytes);
  });
}
