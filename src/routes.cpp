// The route table of the service: every route, its group and its middleware, in one place.
#include "Cart/cart.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "server.hpp"

namespace basquin {

void registerRoutes(platform::http::Router& router) {
  auto root = router.root();
  root.GET("/health", {HealthCheck_HTTP});

  auto apiServerBase = root.group("/api", {addSecurityHeaders});
  apiServerBase.GET("/login", {foodbankClient::HandleClientLogin_HTTP});

  auto requiresClientLogin = apiServerBase.group("", {foodbankClient::RequireClientLogin_HTTP});
  requiresClientLogin.GET("/me", {foodbankClient::HandleClientMe_HTTP});

  auto cart = requiresClientLogin.group("/cart", {foodbankClient::RequireOnlineOrdersEnabled_HTTP});
  cart.GET("/new", {Cart::CreateCart_HTTP});
  cart.PUT("/items", {Cart::UpdateCartItems_HTTP});
  cart.GET("", {Cart::GetActiveCart_HTTP});
  cart.DELETE("", {Cart::DeleteCart_HTTP});
  cart.POST("/checkout", {Cart::CheckoutCart_HTTP});
  cart.GET("/items/available", {Cart::GetAvailableItems_HTTP});
  cart.GET("/points/available", {Cart::GetPointsAvailable_HTTP});
}

}  // namespace basquin
