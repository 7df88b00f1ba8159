// The bot check in front of the guest routes: a token the browser obtained from the challenge widget is
// confirmed with the site-verify service before the request goes on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"

namespace public_ {  // `public` is a C++ keyword; the package's folder is src/public/

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual bool Enabled() const = 0;
  virtual std::string SiteKey() const = 0;
  virtual boost::asio::awaitable<platform::Error> Verify(const platform::Context& ctx, std::string token,
                                                         std::string remoteAddress) = 0;
};

extern const platform::Error ErrTurnstileFailed, ErrTurnstileUnavailable;

// Settings, read on every call with white space around the value removed.
inline constexpr const char* TURNSTILE_ENABLED_ENV = "TURNSTILE_ENABLED";    // on only for "true", any case
inline constexpr const char* TURNSTILE_SITE_KEY_ENV = "TURNSTILE_SITE_KEY";  // public, handed to browsers
inline constexpr const char* TURNSTILE_SECRET_KEY_ENV = "TURNSTILE_SECRET_KEY";
// Scheme, host and optional port of the site-verify service; plain http only for a loopback host.
inline constexpr const char* TURNSTILE_SITEVERIFY_ORIGIN_ENV = "TURNSTILE_SITEVERIFY_ORIGIN";
inline constexpr const char* TURNSTILE_DEFAULT_ORIGIN = "https://challenges.cloudflare.com";
inline constexpr const char* TURNSTILE_SITEVERIFY_PATH = "/turnstile/v0/siteverify";
// Site-verify calls in flight at once (read when the verifier is made); one more is unavailable at once.
inline constexpr const char* TURNSTILE_MAX_IN_FLIGHT_ENV = "TURNSTILE_MAX_IN_FLIGHT";
inline constexpr size_t TURNSTILE_DEFAULT_MAX_IN_FLIGHT = 64;

// Confirms tokens with the site-verify service: one form POST per token, bounded by 5 seconds, over a
// pooled client that goes straight to the host (no proxy) and verifies TLS 1.2 or newer. It fails closed:
// anything short of a readable answer is ErrTurnstileUnavailable. Holds no mutable state of its own.
class CloudflareVerifier : public Verifier {
 public:
  CloudflareVerifier();
  ~CloudflareVerifier() override;
  bool Enabled() const override;
  std::string SiteKey() const override;
  boost::asio::awaitable<platform::Error> Verify(const platform::Context& ctx, std::string token,
                                                 std::string remoteAddress) override;

 private:
  struct Client;
  std::unique_ptr<Client> client;
};

Verifier& verifier();  // the process-wide verifier

// Answers the request itself (403 or 503) when the check does not pass; false then means "already answered".
boost::asio::awaitable<bool> requireTurnstile(platform::http::Exchange& x);

}  // namespace public_
