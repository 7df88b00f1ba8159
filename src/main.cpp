// The process entry: start-up in a fixed order, serving on its own task, and the stop.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>

#include "email/email.hpp"
#include "email/outbox.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankLogging/logger.hpp"
#include "lifecycle.hpp"
#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/core/dotenv.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/pool.hpp"
#include "public/turnstile.hpp"
#include "server.hpp"

namespace {
namespace asio = boost::asio;
namespace log = platform::log;
using basquin::StopCause;

size_t threadCount() {
  std::string v = platform::getenv("BASQUIN_THREADS");
  int n = std::atoi(v.c_str());
  if (n > 0) return static_cast<size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

void listenForSignals(asio::signal_set& signals, StopCause& cause) {
  signals.async_wait([&signals, &cause](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    cause.noteSignal(sig);
    listenForSignals(signals, cause);  // later signals are absorbed
  });
}

}  // namespace

int main() {
  basquin::raiseDescriptorLimit();
  platform::loadDotEnv(".env");
  foodbankClient::init();

  auto logShutdown = foodbankLogging::InitLogs();
  auto tracingShutdown = observability::tracing::Init();
  auto metricsShutdown = observability::metrics::Init();
  if (!public_::verifier().Enabled()) {
    log::warn("Bot check is off: guest code, booking and lookup requests are not challenged",
              {{"setting", public_::TURNSTILE_ENABLED_ENV}});
  }

  // One io_context per I/O thread, each run by its thread alone: a connection and the Redis and database
  // connections it uses stay on one thread, with no strands and no hand-offs between threads on the request
  // path. The first also runs the process's own work (signals, accepting, the mail sender).
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::io_context*> lanes;
  std::vector<asio::any_io_executor> ioExecutors;
  for (size_t i = 0, n = threadCount(); i < n; ++i) {
    auto& context = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(context));
    lanes.push_back(&context);
    ioExecutors.push_back(context.get_executor());
  }
  asio::io_context& io = *contexts.front();
  platform::mysql::driveConnectionsOn(lanes);
  StopCause cause;
  // The two stop signals are taken over before the server starts, so a stop asked for as soon as the
  // server listens is still an orderly one.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  listenForSignals(signals, cause);
  email::InitEmail(io);
  auto listening = [&cause](platform::http::DrainHandle server) { cause.serving(std::move(server)); };
  asio::co_spawn(io, basquin::startServer(ioExecutors, listening), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::printf("Server start error: {}\n", ex.what());
      }
    }
    cause.raiseServerStopped();
  });
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

  basquin::awaitShutdown(cause);
  // One deadline for the whole stop. The server stops accepting and answers the requests it has (a rolling
  // restart loses none of them), leaving the telemetry its reserve.
  auto deadline = std::chrono::steady_clock::now() + basquin::shutdownGrace;
  cause.drainServer(deadline - basquin::telemetryReserve);
  // Mail the forgot routes have answered for but not sent yet goes out before the exit, within a bound.
  email::DrainOutbox(std::min(std::chrono::steady_clock::now() + email::OUTBOX_EXIT_GRACE,
                              deadline - basquin::telemetryReserve));
  basquin::flush({logShutdown, metricsShutdown, tracingShutdown}, deadline);

  // Requests still in flight at the deadline are cut off by the exit; buffered log lines are written first.
  log::flush();
  std::_Exit(0);
}
