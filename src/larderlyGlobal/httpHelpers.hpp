// Helpers for HTTP handlers of the account routes.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace larderlyGlobal {

// Returns once the target time has passed, waiting on a timer (the calling request only; no thread blocks).
boost::asio::awaitable<void> DelayResponse(std::chrono::steady_clock::time_point target);

}  // namespace larderlyGlobal
