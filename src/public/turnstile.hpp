// The bot check in front of the guest routes: a token the browser obtained from the challenge widget is
// confirmed with the site-verify service before the request goes on.
#pragma once

#include <boost/asio/awaitable.hpp>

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

Verifier& verifier();  // the process-wide verifier

// Answers the request itself (403 or 503) when the check does not pass; false then means "already answered".
boost::asio::awaitable<bool> requireTurnstile(platform::http::Exchange& x);

}  // namespace public_
