/*
 * Carries the reason for a stop from whoever sees it to the thread that waits for it, and runs the
 * steps that follow. One mutex guards the stop flags and the server handle. The flags are never
 * cleared, so a cause raised before the wait begins is still found.
 */
#include "lifecycle.hpp"

#include <signal.h>
#include <sys/resource.h>

#include "platform/log/log.hpp"

namespace basquin {
namespace log = platform::log;

uint64_t raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised{rl.rlim_max, rl.rlim_max};
    // The local copy changes only when the system accepts the new limit. With soft 1024 and hard
    // 4096 the result is 4096, or 1024 after a refusal.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur;
}

void StopCause::raiseServerStopped() {
  {
    std::lock_guard lock(m_);
    serverStopped_ = true;
  }
  cv_.notify_all();
}

void StopCause::noteSignal(int sig) {
  {
    std::lock_guard lock(m_);
    // Only the first signal is kept as the reason; later ones just wake the waiter again.
    if (signal_ == 0) signal_ = sig;
  }
  cv_.notify_all();
}

int StopCause::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return signal_ != 0 || serverStopped_; });
  // When both causes are set, the signal wins.
  return signal_;
}

void StopCause::serving(platform::http::DrainHandle server) {
  std::lock_guard lock(m_);
  server_ = std::move(server);
}

void StopCause::drainServer(std::chrono::steady_clock::time_point deadline) {
  platform::http::DrainHandle server;
  {
    std::lock_guard lock(m_);
    // The handle is copied so the wait below runs without the mutex, which noteSignal and
    // raiseServerStopped also need.
    server = server_;
  }
  if (!server) return;
  server.drain();
  if (!server.waitDrained(deadline)) log::warn("Requests still running at the shutdown deadline are cut off");
}

void awaitShutdown(StopCause& cause) {
  int sig = cause.wait();
  if (sig != 0) {
    log::info("Shutting down", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
  } else {
    log::error("Shutting down: HTTP server stopped on its own");
  }
}

void flush(const std::vector<platform::ShutdownFunc>& shutdowns, std::chrono::nanoseconds grace) {
  flush(shutdowns, std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace));
}

void flush(const std::vector<platform::ShutdownFunc>& shutdowns,
           std::chrono::steady_clock::time_point deadline) {
  platform::Context ctx = platform::Context::background().withDeadline(deadline);
  for (const auto& shutdown : shutdowns) {
    // An empty entry has nothing to call.
    if (!shutdown) continue;
    if (auto err = shutdown(ctx)) log::error("Telemetry shutdown failed", {{"error", err}});
  }
}

}  // namespace basquin
