// The database event loop: one thread running an io_context that owns every MySQL socket of the process.
// Connector/C's non-blocking calls suspend on a stack of their own and keep thread-local addresses (errno)
// across the suspension, so each call must be resumed on the thread that started it; one loop thread
// gives that without any lock. Started on first use, stopped at exit.
#pragma once

#include <boost/asio/io_context.hpp>

namespace platform::mysql::detail {

boost::asio::io_context::executor_type loopExecutor();

}  // namespace platform::mysql::detail
