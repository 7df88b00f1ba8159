// The route table of the service: every route, its group and its middleware, in one place.
#include "email/email.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "foodbankClient/signup.hpp"
#include "server.hpp"

namespace basquin {

void registerRoutes(platform::http::Router& router) {
  auto root = router.root();
  root.GET("/health", {HealthCheck_HTTP});

  auto apiServerBase = root.group("/api", {addSecurityHeaders});
  apiServerBase.GET("/login", {foodbankClient::HandleClientLogin_HTTP});
  apiServerBase.POST("/signup", {foodbankClient::HandleClientSignup_HTTP});
  apiServerBase.GET("/verifyEmail", {email::HandleRateLimitingUnAuthenticatedEmails_HTTP,
                                     foodbankClient::HandleSendEmailVerification_HTTP});
  apiServerBase.PUT("/verifyEmail", {email::HandleRateLimitingEmailVerificationChecks_HTTP,
                                     foodbankClient::HandleEmailVerification_HTTP});
  apiServerBase.GET("/signupDetails/:token", {foodbankClient::HandleGetSignupDetailsForToken_HTTP});
  apiServerBase.GET("/checkUsername", {foodbankClient::HandleCheckUsername_HTTP});

  auto forgetGroup = apiServerBase.group("/forgot", {foodbankClient::HandleForgotRatelimiting_HTTP});
  forgetGroup.PUT("/username", {foodbankClient::HandleForgotUsername});
  forgetGroup.PUT("/password", {foodbankClient::HandleForgotPassword});
  forgetGroup.POST("/password", {foodbankClient::HandleResetPassword});

  auto requiresClientLogin = apiServerBase.group("", {foodbankClient::RequireClientLogin_HTTP});
  requiresClientLogin.GET("/me", {foodbankClient::HandleClientMe_HTTP});
}

}  // namespace basquin
