#include "platform/core/blocking.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>

#include "platform/core/env.hpp"

namespace platform {
namespace {

size_t poolSize() {
  int n = std::atoi(getenv("BASQUIN_BLOCKING_THREADS").c_str());
  if (n > 0) return static_cast<size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

boost::asio::thread_pool& blockingPool() {
  static auto* pool = [] {
    size_t n = poolSize();
    auto* p = new boost::asio::thread_pool(n);  // lives until the exit
    // Each pool thread lowers its own priority before it takes any work: the latch holds every thread in
    // one of these tasks until all of them have run, so each thread runs exactly one.
    auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    for (size_t i = 0; i < n; ++i) {
      boost::asio::post(*p, [all] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        all->arrive_and_wait();
      });
    }
    return p;
  }();
  return *pool;
}

}  // namespace platform
