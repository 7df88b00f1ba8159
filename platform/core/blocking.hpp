// The one pool for work that can only block (bcrypt, library calls without an async form). I/O threads
// await it; its threads run at the lowest scheduling priority so that a burst of hashing does not hold up
// the requests the I/O threads are serving.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// The process-wide pool (threads: BASQUIN_BLOCKING_THREADS, by default the number of cores).
boost::asio::thread_pool& blockingPool();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result (or exception).
// Work once started is not interrupted: a cancelled caller still waits for it. fn is taken by reference and
// must be a named object of the caller (GCC 12 destroys closure temporaries of a co_await expression twice).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> runBlocking(Fn& fn) {
  using R = std::invoke_result_t<Fn&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr fault;
  // The caller is resumed straight from the pool thread through its own executor, not queued behind
  // the pool's other work.
  auto start = [&](auto handler) {
    auto resumeOn = boost::asio::get_associated_executor(handler);
    boost::asio::post(blockingPool(), [&, handler = std::move(handler), resumeOn]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        fault = std::current_exception();
      }
      boost::asio::post(resumeOn, std::move(handler));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      start, boost::asio::use_awaitable);
  if (fault) std::rethrow_exception(fault);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace platform
