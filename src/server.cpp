/*
 * Starts and runs the HTTP server from environment settings. startServer settles the trusted
 * proxies first, then installs the engine chain and the routes on one shared router, works out the
 * connection cap, listens, and serves until it is drained or fails. Bad proxy settings end the
 * process, because the per-address limits depend on them, while a bad connection cap is logged and
 * replaced by the default. The middleware here either passes a request on with next() or answers
 * it and returns, which ends the chain.
 */
#include "server.hpp"

#include <sys/resource.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio.hpp>

#include "observability/middleware/middleware.hpp"
#include "observability/tracing/tracing.hpp"
#include "platform/core/env.hpp"
#include "platform/http/ip.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"

namespace basquin {
namespace http = platform::http;
namespace log = platform::log;

namespace {

// Applies when TRUSTED_PROXY_CIDRS is unset or blank. A configured list replaces this one; the two
// are not merged.
const std::vector<std::string> kDefaultTrustedProxies{"172.31.0.0/16"};

// Strips blanks at both ends and keeps those inside. A text of blanks alone becomes empty, which
// the callers treat as not set.
std::string trimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

platform::Result<std::vector<http::NetworkBlock>> toNetworkBlocks(const std::vector<std::string>& entries) {
  std::vector<http::NetworkBlock> blocks;
  for (const auto& e : entries) {
    if (e.find('/') != std::string::npos) {
      auto block = http::NetworkBlock::parseCIDR(e);
      if (!block) return {{}, platform::Error::fromText(fmt::format("invalid CIDR address: {}", e))};
      blocks.push_back(*block);
    } else {
      auto ip = http::IP::parse(e);
      if (!ip) return {{}, platform::Error::fromText(fmt::format("invalid IP address: {}", e))};
      blocks.push_back(http::NetworkBlock::single(*ip));
    }
  }
  return {blocks, {}};
}

// Ends the process before it serves: the line goes through the standard logger and out to its outputs.
[[noreturn]] void refuseToStart(const std::string& message) {
  log::printLine(message);
  // Must come before _Exit, which runs no destructors or exit handlers, so a line still buffered
  // would be lost.
  log::flush();
  std::_Exit(1);
}

uint64_t descriptorLimit() {
  rlimit rl{};
  // Uses the soft limit, the one the system enforces. When it is unlimited or cannot be read, 1 <<
  // 20 (1048576) stands in, so the default cap is computed from a finite number.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return rl.rlim_cur;
}

}  // namespace

size_t connectionCap() {
  size_t fallback = http::defaultMaxConnections(descriptorLimit());
  std::string configured = trimBlanks(platform::getenv("BASQUIN_MAX_CONNECTIONS"));
  if (configured.empty()) return fallback;
  size_t value = 0;
  auto [p, ec] = std::from_chars(configured.data(), configured.data() + configured.size(), value);
  // The whole text must be one number above zero: "500" gives 500, while "500x" stops before the
  // end, "0" is not positive, "-5" does not parse as unsigned and a number too large for size_t
  // sets ec. Those four get the fallback.
  if (ec == std::errc() && p == configured.data() + configured.size() && value > 0) return value;
  log::warn("BASQUIN_MAX_CONNECTIONS is no positive number; the default applies",
            {{"value", configured}, {"max_connections", fallback}});
  return fallback;
}

platform::Result<std::vector<std::string>> parseTrustedProxies(const std::string& configured) {
  std::vector<std::string> entries;
  std::string_view rest = configured;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma, comma is npos and substr takes all that remains, so the last piece
    // needs no special case.
    std::string piece = trimBlanks(rest.substr(0, comma));
    if (!piece.empty()) {
      if (!http::NetworkBlock::parseCIDR(piece) && !http::IP::parse(piece)) {
        return {
            {},
            platform::Error::fromText(fmt::format("{:?} is neither an IP address nor a CIDR block", piece))};
      }
      entries.push_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by a text such as ",": it is not blank, so startServer does not take it for unset, yet
  // it names no proxy.
  if (entries.empty())
    return {{}, platform::Error::fromText(fmt::format("no usable entries in {:?}", configured))};
  return {entries, {}};
}

boost::asio::awaitable<void> addSecurityHeaders(http::Exchange& x) {
  // Set before next(), so the headers are already in place when a later handler answers or
  // refuses.
  x.setHeader("X-Frame-Options", "DENY");
  x.setHeader("X-Content-Type-Options", "nosniff");
  co_await x.next();
}

boost::asio::awaitable<void> HandleRateLimit_HTTP(http::Exchange& x) {
  auto limiter = co_await ratelimiter::GetGlobalRateLimiter(x.ctx);
  // The count is kept per client address, and which address that is depends on the proxies given
  // to setTrustedProxies.
  std::string key(x.clientIP());
  auto [allowed, err] = co_await limiter->HandleRequest(x.ctx, key);
  // When the limiter fails, the request is refused with 500 and not let through uncounted.
  if (err) {
    log::printf("Rate limiter error. Error: {}\n", err);
    x.status(500);
    co_return;
  }
  if (!allowed) {
    ratelimiter::SetRetryAfter(x, *limiter, key);
    x.status(429);
    co_return;
  }
  co_await x.next();
}

void installEngineChain(http::Router& router) {
  std::string serviceName = platform::getenv("OTEL_SERVICE_NAME");
  if (serviceName.empty()) serviceName = "basquin";
  // the requests the server refuses on its own leave their records the same way
  router.useAlsoOnRefusals(observability::tracing::Middleware(serviceName));
  router.useAlsoOnRefusals(observability::middleware::StructuredAccessLog());
  // Recovery runs inside tracing and the access log, so both see the status it answers with after
  // a handler throws. The limiter comes after it, so a throw there is caught too, and its 429 and
  // 500 answers are logged.
  router.use(observability::middleware::StructuredRecovery());
  router.use(HandleRateLimit_HTTP);
}

boost::asio::awaitable<void> startServer(std::vector<boost::asio::any_io_executor> ioExecutors,
                                         std::function<void(http::DrainHandle)> listening) {
  std::string serverPort = platform::getenv("port");
  // shared with the server, so it outlives every connection still using it
  auto router = std::make_shared<http::Router>();

  std::vector<std::string> trustedProxies = kDefaultTrustedProxies;
  std::string configured = trimBlanks(platform::getenv("TRUSTED_PROXY_CIDRS"));
  if (!configured.empty()) {
    auto [entries, err] = parseTrustedProxies(configured);
    if (err)
      refuseToStart(
          fmt::format("TRUSTED_PROXY_CIDRS is not usable ({}). Refusing to start: running with it unset "
                      "would trust every proxy and disable every per-IP rate limit.",
                      err));
    trustedProxies = entries;
  }
  // The built-in default passes through the same conversion as a configured list, so a mistake in
  // either stops the start.
  auto [blocks, err] = toNetworkBlocks(trustedProxies);
  if (err)
    refuseToStart(
        fmt::format("Could not set trusted proxies [{}]: {}. Refusing to start: the router would "
                    "otherwise trust every proxy and disable every per-IP rate limit.",
                    fmt::join(trustedProxies, " "), err));
  router->setTrustedProxies(blocks);

  installEngineChain(*router);
  registerRoutes(*router);

  http::ServerLimits limits;
  limits.maxConnections = connectionCap();
  http::Server server(co_await boost::asio::this_coro::executor, router, limits);
  if (!ioExecutors.empty()) server.spreadConnections(std::move(ioExecutors));
  // A failed listen skips the block below and ends at the same error line as a failed serve.
  platform::Error serveErr = co_await server.listen(serverPort);
  if (!serveErr) {
    std::vector<std::string> endpoints;
    for (const auto& ep : server.localEndpoints()) {
      std::string host = ep.address().to_string();
      endpoints.push_back(ep.address().is_v6() ? fmt::format("[{}]:{}", host, ep.port())
                                               : fmt::format("{}:{}", host, ep.port()));
    }
    log::info("HTTP server listening", {{"address", serverPort},
                                        {"port", server.localEndpoint().port()},
                                        {"listeners", fmt::format("{}", fmt::join(endpoints, " "))},
                                        {"max_connections", limits.maxConnections}});
    // Called after listen has succeeded and before serve, so the receiver can drain the server
    // from the start; when listen fails it is not called. The test is needed because calling an
    // empty std::function throws.
    if (listening) listening(server.drainHandle());
    serveErr = co_await server.serve();
    if (!serveErr) co_return;  // drained for the stop
  }
  log::printf("Server start error: {}\n", serveErr);
}

}  // namespace basquin
