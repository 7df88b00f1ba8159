// The stop of the process: what ended serving, and the flush of the telemetry under one deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/core/shutdown.hpp"
#include "platform/http/server.hpp"

namespace basquin {

inline constexpr std::chrono::seconds shutdownGrace{10};
// The part of shutdownGrace kept for the telemetry flush: requests still running when the rest is over are
// cut by the exit.
inline constexpr std::chrono::seconds telemetryReserve{2};

// What ends serving: a stop signal, or the server task raising serverStopped. It lives until the exit, so a
// signal arriving during the flush still finds it.
class StopCause {
 public:
  void raiseServerStopped();
  void noteSignal(int sig);
  // The first stop signal, or 0 when the server stopped by itself.
  int wait();

  // The server task hands over its server once it listens, so the stop can drain it.
  void serving(platform::http::DrainHandle server);
  // Drains the server (when one listens): no new connections, the requests it has are answered, then
  // waits for its connections to end, until the deadline at the latest.
  void drainServer(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool serverStopped_ = false;
  int signal_ = 0;
  platform::http::DrainHandle server_;
};

// Raises the soft limit on open descriptors to the hard limit, as every client connection, log file and
// store connection needs one; gives the limit now in force.
uint64_t raiseDescriptorLimit();

// Waits for a stop signal or the server's own stop, and logs which.
void awaitShutdown(StopCause& cause);

// Runs every shutdown function in order under one shared deadline; a failure is logged and the rest run.
void flush(const std::vector<platform::ShutdownFunc>& shutdowns,
           std::chrono::nanoseconds grace = shutdownGrace);
void flush(const std::vector<platform::ShutdownFunc>& shutdowns,
           std::chrono::steady_clock::time_point deadline);

}  // namespace basquin
