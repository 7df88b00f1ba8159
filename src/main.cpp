// The process entry: start-up in a fixed order, serving on its own task, and the stop.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>

#include "email/email.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankLogging/logger.hpp"
#include "lifecycle.hpp"
#include "observability/metrics/metrics.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/core/dotenv.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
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

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  StopCause cause;
  // The two stop signals are taken over before the server starts, so a stop asked for as soon as the
  // server listens is still an orderly one.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  listenForSignals(signals, cause);
  email::InitEmail(io);
  asio::co_spawn(io, basquin::startServer(), [&](std::exception_ptr e) {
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
  for (size_t i = 0, n = threadCount(); i < n; ++i) threads.emplace_back([&io] { io.run(); });

  basquin::awaitShutdown(cause);
  basquin::flush({logShutdown, metricsShutdown, tracingShutdown});

  // Requests still in flight are cut off by the exit; buffered log lines are written first.
  log::flush();
  std::_Exit(0);
}
