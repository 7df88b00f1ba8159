#include "server.hpp"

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

const std::vector<std::string> kDefaultTrustedProxies{"172.31.0.0/16"};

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
  log::flush();
  std::_Exit(1);
}

}  // namespace

platform::Result<std::vector<std::string>> parseTrustedProxies(const std::string& configured) {
  std::vector<std::string> entries;
  std::string_view rest = configured;
  for (;;) {
    size_t comma = rest.find(',');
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
  if (entries.empty())
    return {{}, platform::Error::fromText(fmt::format("no usable entries in {:?}", configured))};
  return {entries, {}};
}

boost::asio::awaitable<void> addSecurityHeaders(http::Exchange& x) {
  x.setHeader("X-Frame-Options", "DENY");
  x.setHeader("X-Content-Type-Options", "nosniff");
  co_await x.next();
}

boost::asio::awaitable<void> HandleRateLimit_HTTP(http::Exchange& x) {
  auto limiter = co_await ratelimiter::GetGlobalRateLimiter(x.ctx);
  std::string key(x.clientIP());
  auto [allowed, err] = co_await limiter->HandleRequest(x.ctx, key);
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
  router.use(observability::tracing::Middleware(serviceName));
  router.use(observability::middleware::StructuredAccessLog());
  router.use(observability::middleware::StructuredRecovery());
  router.use(HandleRateLimit_HTTP);
}

boost::asio::awaitable<void> startServer() {
  std::string serverPort = platform::getenv("port");
  http::Router router;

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
  auto [blocks, err] = toNetworkBlocks(trustedProxies);
  if (err)
    refuseToStart(
        fmt::format("Could not set trusted proxies [{}]: {}. Refusing to start: the router would "
                    "otherwise trust every proxy and disable every per-IP rate limit.",
                    fmt::join(trustedProxies, " "), err));
  router.setTrustedProxies(blocks);

  installEngineChain(router);
  registerRoutes(router);

  http::Server server(co_await boost::asio::this_coro::executor, router);
  platform::Error serveErr = co_await server.listen(serverPort);
  if (!serveErr) {
    auto ep = server.localEndpoint();
    log::info("HTTP server listening", {{"address", serverPort}, {"port", ep.port()}});
    serveErr = co_await server.serve();
  }
  log::printf("Server start error: {}\n", serveErr);
}

}  // namespace basquin
