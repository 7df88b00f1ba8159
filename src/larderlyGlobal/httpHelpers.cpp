/*
 * Suspends the calling coroutine until a given time, or returns at once when that time has passed.
 */
#include "larderlyGlobal/httpHelpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace larderlyGlobal {

boost::asio::awaitable<void> DelayResponse(std::chrono::steady_clock::time_point target) {
  if (std::chrono::steady_clock::now() >= target) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, target);
  // An error of the wait comes back as a value, dropped here.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace larderlyGlobal
