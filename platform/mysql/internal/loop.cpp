#include "platform/mysql/internal/loop.hpp"

#include <mysql.h>

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <cstdlib>
#include <thread>

namespace platform::mysql::detail {
namespace {

struct Loop {
  boost::asio::io_context context{1};
  std::thread thread;
};

Loop* theLoop = nullptr;

// The io_context is never destroyed (pools live until exit); its thread is stopped and joined at exit so
// that it is not inside the client library while the process tears that library down.
void stopLoop() {
  theLoop->context.stop();
  if (theLoop->thread.joinable()) theLoop->thread.join();
}

Loop* startLoop() {
  mysql_library_init(0, nullptr, nullptr);
  theLoop = new Loop;
  theLoop->thread = std::thread([] {
    pthread_setname_np(pthread_self(), "mysql-loop");
    auto work = boost::asio::make_work_guard(theLoop->context);
    theLoop->context.run();
  });
  std::atexit(stopLoop);
  return theLoop;
}

}  // namespace

boost::asio::io_context::executor_type loopExecutor() {
  static Loop* loop = startLoop();
  return loop->context.get_executor();
}

}  // namespace platform::mysql::detail
