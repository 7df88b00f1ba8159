// The route table of the service: every route, its group and its middleware, in one place.
#include "server.hpp"

namespace basquin {

void registerRoutes(platform::http::Router& router) {
  auto root = router.root();
  root.GET("/health", {HealthCheck_HTTP});

  auto apiServerBase = root.group("/api", {addSecurityHeaders});
  (void)apiServerBase;
}

}  // namespace basquin
