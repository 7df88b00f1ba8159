#include "platform/mysql/internal/loop.hpp"

#include <mysql.h>

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/mysql/pool.hpp"

namespace platform::mysql {
namespace detail {
namespace {

struct Loop {
  boost::asio::io_context context{1};
  std::thread thread;
};

Loop* theLoop = nullptr;

// Once per process, whichever threads end up driving connections.
void initLibrary() {
  static std::once_flag ready;
  std::call_once(ready, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The io_context is never destroyed (pools live until exit); its thread is stopped and joined at exit so
// that it is not inside the client library while the process tears that library down.
void stopLoop() {
  theLoop->context.stop();
  if (theLoop->thread.joinable()) theLoop->thread.join();
}

Loop* startLoop() {
  initLibrary();
  theLoop = new Loop;
  theLoop->thread = std::thread([] {
    pthread_setname_np(pthread_self(), "mysql-loop");
    auto work = boost::asio::make_work_guard(theLoop->context);
    theLoop->context.run();
  });
  std::atexit(stopLoop);
  return theLoop;
}

std::mutex lanesMutex;
std::vector<Lane> handedOver;

}  // namespace

std::vector<Lane> lanes() {
  {
    std::lock_guard lock(lanesMutex);
    if (!handedOver.empty()) return handedOver;
  }
  static Loop* loop = startLoop();
  return {loop->context.get_executor()};
}

}  // namespace detail

void driveConnectionsOn(const std::vector<boost::asio::io_context*>& ioContexts) {
  detail::initLibrary();
  std::lock_guard lock(detail::lanesMutex);
  detail::handedOver.clear();
  for (auto* io : ioContexts) detail::handedOver.push_back(io->get_executor());
}

}  // namespace platform::mysql
