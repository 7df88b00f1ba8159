// The entry package: the HTTP server of the service with its engine-wide chain and route table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace basquin {

// Builds the router and serves on "port" until serving fails, each connection on one of ioExecutors in turn
// (each of an io_context one thread runs); none: on strands of the caller's executor. Unusable
// trusted-proxy settings end the process with status 1. Once listening, the server is handed to
// `listening`, through which it can be drained; serving then ends without an error line.
boost::asio::awaitable<void> startServer(std::vector<boost::asio::any_io_executor> ioExecutors = {},
                                         std::function<void(platform::http::DrainHandle)> listening = {});

// The cap on open client connections: "BASQUIN_MAX_CONNECTIONS", or by default what the descriptor limit
// leaves after the headroom kept for outgoing connections.
size_t connectionCap();

// "10.0.0.0/8, 192.168.1.5" -> the trimmed entries, each an IP address or a CIDR block.
platform::Result<std::vector<std::string>> parseTrustedProxies(const std::string& configured);

// The engine-wide chain, in order: tracing, access log, recovery, global limit.
void installEngineChain(platform::http::Router& router);
// Every route of the service with its group middleware.
void registerRoutes(platform::http::Router& router);

// Middleware of everything under /api.
boost::asio::awaitable<void> addSecurityHeaders(platform::http::Exchange& x);
// GET /health: 200 when Redis and the main database answer a ping, else 500.
boost::asio::awaitable<void> HealthCheck_HTTP(platform::http::Exchange& x);
// The global per-address limit.
boost::asio::awaitable<void> HandleRateLimit_HTTP(platform::http::Exchange& x);

}  // namespace basquin
