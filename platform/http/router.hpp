// Routes requests to handler chains: per-method trees of path segments where a static segment takes
// precedence over a parameter (":name") at the same level, route groups that add their middleware after
// their parent's, engine-wide middleware that also wraps unmatched requests, and the redirect of a path
// that differs from a route only by a trailing slash (which runs no middleware).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/ip.hpp"

namespace platform::http {

class Router;

class RouteGroup {
 public:
  RouteGroup group(std::string_view relativePath, Chain middleware = {}) const;
  void handle(std::string_view method, std::string_view relativePath, Chain handlers) const;
  void GET(std::string_view path, Chain handlers) const { handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, Chain handlers) const { handle("POST", path, std::move(handlers)); }
  void PUT(std::string_view path, Chain handlers) const { handle("PUT", path, std::move(handlers)); }
  void DELETE(std::string_view path, Chain handlers) const { handle("DELETE", path, std::move(handlers)); }
  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix, Chain middleware)
      : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Router* router_;
  std::string prefix_;
  Chain middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Engine-wide middleware, run for every request (matched or not) before any group middleware. Install
  // it before registering routes.
  void use(HandlerFunc middleware);
  // The same, for middleware that also wraps the requests the server refuses before routing them
  // (malformed, over a size limit, too slow), so those leave the same records as every other request.
  void useAlsoOnRefusals(HandlerFunc middleware);
  // The root group ("/"), carrying no middleware of its own.
  RouteGroup root();

  // Trusted proxies: forwarding headers are believed only from peers inside these blocks.
  void setTrustedProxies(std::vector<NetworkBlock> blocks) { trusted_ = std::move(blocks); }
  // The client address: from "X-Forwarded-For" (all its lines, in order), then "X-Real-IP", when the peer
  // is trusted; else the peer.
  std::string clientIP(const Exchange& x) const;

  // Runs the request through the matching chain, or the engine-wide chain and a 404, or a redirect.
  boost::asio::awaitable<void> serve(Exchange& x) const;
  // Runs a refusal the server has already written into x's answer through the middleware that wraps
  // refusals; no route is matched.
  boost::asio::awaitable<void> refuse(Exchange& x) const;

  struct Match {
    const std::string* route = nullptr;
    const Chain* chain = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  // Every registered route as its method and path template ("/api/appointments/:appointmentID"), sorted.
  std::vector<std::pair<std::string, std::string>> routes() const;

 private:
  friend class RouteGroup;
  struct Node;
  void add(std::string_view method, const std::string& path, Chain chain);
  bool trusted(const IP& ip) const;

  Chain engine_;
  Chain notFound_;
  Chain refusals_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // by method
  std::vector<NetworkBlock> trusted_;
};

// Joins a group prefix and a relative path the way routes are written ("/api" + "/cart" = "/api/cart").
std::string joinPaths(std::string_view base, std::string_view relative);

}  // namespace platform::http
