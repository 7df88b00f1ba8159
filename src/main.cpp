// The process entry: start-up in a fixed order, serving on its own task, and the stop.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>

#include "foodbankLogging/logger.hpp"
#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/core/dotenv.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "server.hpp"

namespace {
namespace asio = boost::asio;
namespace log = platform::log;

constexpr auto shutdownGrace = std::chrono::seconds(10);

// A one-shot signal between the server task and the main task.
class OneShot {
 public:
  void raise() {
    {
      std::lock_guard lock(m_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() const { return raised_; }

  std::mutex m_;
  std::condition_variable cv_;
  bool raised_ = false;
};

size_t threadCount() {
  std::string v = platform::getenv("BASQUIN_THREADS");
  int n = std::atoi(v.c_str());
  if (n > 0) return static_cast<size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Waits for SIGINT or SIGTERM, or for the server to stop by itself, and says which.
void awaitShutdown(asio::io_context& io, OneShot& serverStopped) {
  // From here on the two signals no longer end the process; later ones are absorbed.
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  int received = 0;
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        {
          std::lock_guard lock(serverStopped.m_);
          if (received == 0) received = sig;
        }
        serverStopped.cv_.notify_all();
        signals->async_wait(onSignal);
      };
  signals->async_wait(onSignal);

  std::unique_lock lock(serverStopped.m_);
  serverStopped.cv_.wait(lock, [&] { return received != 0 || serverStopped.raised_; });
  if (received != 0) {
    lock.unlock();
    log::info("Shutting down", {{"signal", received == SIGINT ? "interrupt" : "terminated"}});
  } else {
    lock.unlock();
    log::error("Shutting down: HTTP server stopped on its own");
  }
}

// Runs every shutdown function under one shared deadline; failures are logged and the rest still run.
void flush(const std::vector<platform::ShutdownFunc>& shutdowns) {
  platform::Context ctx =
      platform::Context::background().withDeadline(std::chrono::steady_clock::now() + shutdownGrace);
  for (const auto& shutdown : shutdowns) {
    if (!shutdown) continue;
    if (auto err = shutdown(ctx)) log::error("Telemetry shutdown failed", {{"error", err}});
  }
}

}  // namespace

int main() {
  platform::loadDotEnv(".env");

  auto logShutdown = foodbankLogging::InitLogs();
  auto tracingShutdown = observability::tracing::Init();
  auto metricsShutdown = observability::metrics::Init();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  OneShot serverStopped;
  asio::co_spawn(io, basquin::startServer(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::printf("Server start error: {}\n", ex.what());
      }
    }
    serverStopped.raise();
  });
  std::vector<std::thread> threads;
  for (size_t i = 0, n = threadCount(); i < n; ++i) threads.emplace_back([&io] { io.run(); });

  awaitShutdown(io, serverStopped);
  flush({logShutdown, metricsShutdown, tracingShutdown});

  // Requests still in flight are cut off by the exit; buffered log lines are written first.
  log::flush();
  std::_Exit(0);
}
