// The one pool for work that can only block (bcrypt, library calls without an async form). I/O threads
// await it; its threads run at the lowest scheduling priority so that a burst of hashing does not hold up
// the requests the I/O threads are serving.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// The process-wide pool (threads: BASQUIN_BLOCKING_THREADS, by default the number of cores).
boost::asio::thread_pool& blockingPool();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result (or exception).
// fn is taken by reference and must be a named object of the caller: GCC 12 destroys closure temporaries of
// a co_await expression twice, so `co_await runBlocking([=] {...})` is no option.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> runBlocking(Fn& fn) {
  using R = std::invoke_result_t<Fn&>;
  auto task = [&fn]() -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(blockingPool().get_executor(), task, boost::asio::use_awaitable);
}

}  // namespace platform
