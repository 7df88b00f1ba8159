// Calls per second through the pooled HTTP client against a small local Beast server, beside wrk's
// requests per second against the same server with the same concurrency (the baseline), and the number
// of TCP connections the client opens for 10,000 calls.
//
//   bench_http_client [concurrency=10] [seconds per round=3] [rounds=5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/httpclient/client.hpp"
#include "support/bench.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A keep-alive server answering every request with a small JSON body, on one thread of its own.
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = R"({"ok":true,"items":[1,2,3]})";
    res.prepare_payload();
    for (;;) {
      bhttp::request<bhttp::empty_body> req;
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      res.keep_alive(req.keep_alive());
      std::tie(ec, n) = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

struct Run {
  uint64_t calls = 0;
  uint64_t failures = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // of the calling thread
};

double threadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `concurrency` callers in a loop on one thread, until `count` calls are made or `until` passes.
Run drive(platform::httpclient::Client& client, const std::string& url, int concurrency, uint64_t count,
          Clock::time_point until) {
  asio::io_context io(1);
  Run run;
  std::atomic<uint64_t> started{0};
  auto worker = [&]() -> asio::awaitable<void> {
    while (started.fetch_add(1) < count && Clock::now() < until) {
      platform::httpclient::Request req;
      req.url = url;
      // A named context: GCC 12 corrupts aggregate temporaries (send({}, ...)) inside co_await.
      platform::Context ctx;
      auto [res, err] = co_await client.send(ctx, std::move(req));
      if (err || res.status != 200) ++run.failures;
      ++run.calls;
    }
  };
  auto start = Clock::now();
  double cpu = threadCpuSeconds();
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.run();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpuSeconds = threadCpuSeconds() - cpu;
  return run;
}

struct WrkRun {
  double rate = -1;       // requests per second; negative when wrk could not be run
  double cpuPerCall = 0;  // CPU seconds wrk spent per request
};

WrkRun runWrk(const std::string& url, int concurrency, int seconds) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    std::string c = fmt::format("-c{}", concurrency), d = fmt::format("-d{}s", seconds);
    ::execlp("wrk", "wrk", "-t1", c.c_str(), d.c_str(), url.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  std::smatch m;
  std::smatch total;
  if (status != 0 || !std::regex_search(text, m, std::regex(R"(Requests/sec:\s*([0-9.]+))")) ||
      !std::regex_search(text, total, std::regex(R"(([0-9]+) requests in)"))) {
    std::fprintf(stderr, "wrk failed:\n%s\n", text.c_str());
    return {};
  }
  double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return {std::stod(m[1]), cpu / std::stod(total[1])};
}

}  // namespace

int main(int argc, char** argv) {
  int concurrency = argc > 1 ? std::atoi(argv[1]) : 10;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  Server server;
  std::string url = fmt::format("http://127.0.0.1:{}/bench", server.port());

  platform::httpclient::Options options;  // the back office's settings: 20 idle, 10 per host, 90 s
  options.timeout = std::chrono::seconds(10);

  // Connections opened for 10,000 calls, from a cold pool.
  int before = server.accepted();
  {
    platform::httpclient::Client client(options);
    Run r = drive(client, url, concurrency, 10'000, Clock::time_point::max());
    fmt::print("10000 calls at concurrency {}: {} TCP connections opened (client counted {}), {} failures\n",
               concurrency, server.accepted() - before, client.stats().connectionsOpened, r.failures);
  }

  // Rounds of the client then wrk, one after the other, so passing load on the machine hits both alike;
  // the medians are compared.
  platform::httpclient::Client client(options);
  drive(client, url, concurrency, UINT64_MAX, Clock::now() + std::chrono::seconds(1));  // warm-up
  std::vector<double> ours, theirs, ourCpu, theirCpu;
  uint64_t failures = 0;
  for (int round = 0; round < rounds; ++round) {
    Run r = drive(client, url, concurrency, UINT64_MAX, Clock::now() + std::chrono::seconds(seconds));
    failures += r.failures;
    ours.push_back(static_cast<double>(r.calls) / r.seconds);
    ourCpu.push_back(r.cpuSeconds / static_cast<double>(r.calls) * 1e6);
    WrkRun w = runWrk(url, concurrency, seconds);
    if (w.rate > 0) {
      theirs.push_back(w.rate);
      theirCpu.push_back(w.cpuPerCall * 1e6);
    }
    fmt::print(
        "round {}: client {:.0f} calls/s ({:.1f} us CPU per call), wrk {:.0f} requests/s ({:.1f} us)\n",
        round + 1, ours.back(), ourCpu.back(), w.rate, w.cpuPerCall * 1e6);
  }
  fmt::print("client: {:.0f} calls/s (median of {} rounds of {} s, {} failures)\n", bench::median(ours),
             rounds, seconds, failures);
  if (!theirs.empty()) {
    fmt::print("wrk:    {:.0f} requests/s (same server, -t1 -c{})\n", bench::median(theirs), concurrency);
    fmt::print("ratio:  {:.0f}% of wrk (target: at least 70%)\n",
               100.0 * bench::median(ours) / bench::median(theirs));
    fmt::print("CPU per call: client {:.1f} us, wrk {:.1f} us (medians; the client's own thread only)\n",
               bench::median(ourCpu), bench::median(theirCpu));
  }
  return failures == 0 ? 0 : 1;
}
