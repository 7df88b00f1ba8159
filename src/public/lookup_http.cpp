// Looking up existing appointments by email address: the back office mails the manage links it finds.
#include "appointments/appointments.hpp"
#include "public/public.hpp"
#include "public/turnstile.hpp"

namespace public_ {
namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<void> LookupConfig_HTTP(http::Exchange& x) {
  Raw answer;
  answer.setString("turnstile_site_key", verifier().SiteKey());
  x.json(200, answer.toJSON());
  co_return;
}

asio::awaitable<void> Lookup_HTTP(http::Exchange& x) {
  bool passed = co_await requireTurnstile(x);
  if (!passed) co_return;
  std::string email;
  if (!readBody(x, platform::json::Fields().field("email", email))) co_return;
  RawResult result = co_await appointments::MonoMagicLookup(x.ctx, std::move(email));
  reply(x, result, 200, "look up an appointment");
}

}  // namespace public_
