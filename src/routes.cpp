// The route table of the service: every route, its group and its middleware, in one place.
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankHomepage/foodbankHomepage.hpp"
#include "server.hpp"

namespace basquin {

void registerRoutes(platform::http::Router& router) {
  auto root = router.root();
  root.GET("/health", {HealthCheck_HTTP});

  auto apiServerBase = root.group("/api", {addSecurityHeaders});
  apiServerBase.GET("/login", {foodbankClient::HandleClientLogin_HTTP});

  auto requiresClientLogin = apiServerBase.group("", {foodbankClient::RequireClientLogin_HTTP});
  requiresClientLogin.GET("/me", {foodbankClient::HandleClientMe_HTTP});
  requiresClientLogin.GET("/homepage", {foodbankHomepage::GetFoodbankHomepage_HTTP});
  requiresClientLogin.GET("/homepage/logo", {foodbankHomepage::GetHomepageLogo_HTTP});
}

}  // namespace basquin
