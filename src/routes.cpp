// The route table of the service: every route, its group and its middleware, in one place.
#include "Cart/cart.hpp"
#include "appointments/appointments.hpp"
#include "email/email.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankClient/signup.hpp"
#include "foodbankHomepage/foodbankHomepage.hpp"
#include "public/public.hpp"
#include "server.hpp"

namespace basquin {

// Middleware reaches a route through the group it is registered on: a nested group runs its
// parent's middleware first, then its own, then the route's handlers from left to right. Moving a
// route to another group therefore changes which checks guard it, even when the path stays the
// same.
void registerRoutes(platform::http::Router& router) {
  auto root = router.root();
  // Registered on the root, so the security headers of the /api group are not added here, while
  // the engine-wide chain with the global limit still applies.
  root.GET("/health", {HealthCheck_HTTP});

  // The groups below all descend from this one, so the headers are set before a login check or
  // limiter further in can refuse the request.
  auto apiServerBase = root.group("/api", {addSecurityHeaders});
  apiServerBase.GET("/login", {foodbankClient::HandleClientLogin_HTTP});
  apiServerBase.POST("/signup", {foodbankClient::HandleClientSignup_HTTP});
  // The limiter stands first because a handler is reached only when the one before it passes the
  // request on. GET and PUT share the path but have different limiters.
  apiServerBase.GET("/verifyEmail", {email::HandleRateLimitingUnAuthenticatedEmails_HTTP,
                                     foodbankClient::HandleSendEmailVerification_HTTP});
  apiServerBase.PUT("/verifyEmail", {email::HandleRateLimitingEmailVerificationChecks_HTTP,
                                     foodbankClient::HandleEmailVerification_HTTP});
  apiServerBase.GET("/signupDetails/:token", {foodbankClient::HandleGetSignupDetailsForToken_HTTP});
  apiServerBase.GET("/checkUsername", {foodbankClient::HandleCheckUsername_HTTP});

  // The limiter sits on the group, so the three routes below share it and a route added here gets
  // it too.
  auto forgetGroup = apiServerBase.group("/forgot", {foodbankClient::HandleForgotRatelimiting_HTTP});
  forgetGroup.PUT("/username", {foodbankClient::HandleForgotUsername});
  forgetGroup.PUT("/password", {foodbankClient::HandleForgotPassword});
  forgetGroup.POST("/password", {foodbankClient::HandleResetPassword});

  // The empty prefix adds the login check without changing the path: "/me" is still served as
  // /api/me. Routes registered directly on apiServerBase stay outside the check.
  auto requiresClientLogin = apiServerBase.group("", {foodbankClient::RequireClientLogin_HTTP});
  requiresClientLogin.GET("/me", {foodbankClient::HandleClientMe_HTTP});
  requiresClientLogin.GET("/homepage", {foodbankHomepage::GetFoodbankHomepage_HTTP});
  requiresClientLogin.GET("/homepage/logo", {foodbankHomepage::GetHomepageLogo_HTTP});

  // Nested in the login group, so the login check runs before the online-orders check.
  auto cart = requiresClientLogin.group("/cart", {foodbankClient::RequireOnlineOrdersEnabled_HTTP});
  cart.GET("/new", {Cart::CreateCart_HTTP});
  cart.PUT("/items", {Cart::UpdateCartItems_HTTP});
  cart.GET("", {Cart::GetActiveCart_HTTP});
  cart.DELETE("", {Cart::DeleteCart_HTTP});
  cart.POST("/checkout", {Cart::CheckoutCart_HTTP});
  cart.GET("/items/available", {Cart::GetAvailableItems_HTTP});
  cart.GET("/points/available", {Cart::GetPointsAvailable_HTTP});

  // Appointments: manage links without a login, behind their own per-address limit; the signed-in
  // client's routes, the pickup candidates also behind online orders.
  auto appointmentsManage =
      apiServerBase.group("/appointments/manage", {appointments::HandleManageRateLimiting_HTTP});
  appointmentsManage.POST("/validate", {appointments::ManageValidate_HTTP});
  appointmentsManage.POST("/cancel", {appointments::ManageCancel_HTTP});
  appointmentsManage.POST("/reschedule", {appointments::ManageReschedule_HTTP});
  appointmentsManage.POST("/slots", {appointments::ManageSlots_HTTP});
  // Guest booking: each route's own per-address limit runs first, before its handler.
  auto publicBook = apiServerBase.group("/public/book/:fbid");
  publicBook.GET("/config", {public_::ConfigRateLimit_HTTP, public_::GetConfig_HTTP});
  publicBook.POST("/send-code", {public_::SendCodeRateLimit_HTTP, public_::SendCode_HTTP});
  publicBook.POST("/verify-code", {public_::VerifyCodeRateLimit_HTTP, public_::VerifyCode_HTTP});
  publicBook.GET("/slots", {public_::SlotsRateLimit_HTTP, public_::GetSlots_HTTP});
  publicBook.POST("/book", {public_::BookRateLimit_HTTP, public_::Book_HTTP});
  auto publicLookup = apiServerBase.group("/public/appointments");
  publicLookup.GET("/lookup/config", {public_::LookupConfig_HTTP});
  publicLookup.POST("/lookup", {public_::LookupRateLimit_HTTP, public_::Lookup_HTTP});

  auto appointmentsCheckout =
      requiresClientLogin.group("/appointments", {foodbankClient::RequireOnlineOrdersEnabled_HTTP});
  // This group and the next share one prefix but not their middleware: a route placed here also
  // needs online orders enabled, one placed on appointmentsGroup needs just the login.
  appointmentsCheckout.GET("/pickup-candidates", {appointments::PickupCandidates_HTTP});
  auto appointmentsGroup = requiresClientLogin.group("/appointments");
  appointmentsGroup.GET("/config", {appointments::GetConfig_HTTP});
  appointmentsGroup.GET("/types/:typeID/slots", {appointments::GetSlots_HTTP});
  appointmentsGroup.POST("", {appointments::Book_HTTP});
  appointmentsGroup.GET("", {appointments::List_HTTP});
  // The parameter stands at the same depth as the fixed words /config and /pickup-candidates.
  appointmentsGroup.GET("/:appointmentID", {appointments::Get_HTTP});
  appointmentsGroup.POST("/:appointmentID/cancel", {appointments::Cancel_HTTP});
  appointmentsGroup.POST("/:appointmentID/reschedule", {appointments::Reschedule_HTTP});
}

}  // namespace basquin
