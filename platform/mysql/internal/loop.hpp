// Where database connections are driven: a "lane" is an io_context that one thread runs. Connector/C's
// non-blocking calls suspend on a stack of their own and keep thread-local addresses (errno) across the
// suspension, so each call must be resumed on the thread that started it; a connection that lives on one
// lane gives that without any lock. The lanes are the process's I/O threads when it hands them over
// (driveConnectionsOn), so a statement is sent and answered on the thread of the request that made it;
// otherwise one database loop thread, started on first use and stopped at exit.
#pragma once

#include <vector>

#include <boost/asio/io_context.hpp>

namespace platform::mysql::detail {

using Lane = boost::asio::io_context::executor_type;

// The lanes a pool made now spreads its connections over: the I/O threads handed over, or the loop thread.
std::vector<Lane> lanes();

}  // namespace platform::mysql::detail
