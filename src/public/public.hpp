// Guest booking without an account: a food bank's booking configuration (cached for a minute), an emailed
// code, free times and the booking itself, and the lookup of existing appointments by email address. Every
// route is a thin relay to the back office behind a per-address limit of its own; the bot check (see
// turnstile.hpp) guards the routes that mail someone or book.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "monoclient/raw.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"

namespace public_ {  // `public` is a C++ keyword; the package's folder is src/public/

using monoclient::Raw;
using RawResult = platform::Result<Raw>;

// How long a fetched booking configuration is served: 60 seconds unless the setting says otherwise.
inline constexpr const char* CONFIG_CACHE_SECONDS_ENV = "BASQUIN_GUEST_CONFIG_CACHE_SECONDS";

// --- back-office operations (mono_public_client)
boost::asio::awaitable<RawResult> guestConfig(const platform::Context& ctx, int64_t fbID);
// `neighbour` and `representative` are JSON texts passed on as received.
boost::asio::awaitable<RawResult> guestSendCode(const platform::Context& ctx, int64_t fbID,
                                                std::string neighbour, std::string representative);
boost::asio::awaitable<RawResult> guestVerifyCode(const platform::Context& ctx, int64_t fbID,
                                                  std::string email, std::string code);
boost::asio::awaitable<RawResult> guestSlots(const platform::Context& ctx, int64_t fbID, std::string session,
                                             std::string typeID, std::string date);
// `existingClient` is a JSON text passed on as received.
boost::asio::awaitable<RawResult> guestBook(const platform::Context& ctx, int64_t fbID,
                                            std::string sessionToken, int64_t appointmentTypeID,
                                            std::string scheduledAtUTC, std::string existingClient);

// --- the configuration cache
// A fetched configuration and the guest's answer built from it with the site key of that time, so that a
// cache hit sends a ready text.
struct GuestConfig {
  Raw body;  // as the back office sent it, without the site key
  std::string siteKey;
  std::string answer;
};
// Configurations by food bank, each until it expires, for at most `capacity` food banks: storing a new one
// in a full cache first drops every expired entry and, when none had expired, the one closest to expiry.
// Lookups share the lock, stores take it alone; it is never held across anything else.
class GuestConfigCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GuestConfigCache(size_t capacity) : capacity_(capacity) {}
  // The entry while now is not past its expiry; null otherwise.
  std::shared_ptr<const GuestConfig> find(int64_t fbID, Clock::time_point now) const;
  // Replaces any earlier entry of the food bank.
  void store(int64_t fbID, std::shared_ptr<const GuestConfig> config, Clock::time_point expires,
             Clock::time_point now);
  size_t size() const;

 private:
  struct cachedConfig {
    std::shared_ptr<const GuestConfig> config;
    Clock::time_point expires;
  };
  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, cachedConfig> entries_;
};
// Food banks the process keeps a configuration for: far more than are ever in use, and a bound on memory
// however many IDs are asked for.
inline constexpr size_t CONFIG_CACHE_MAX_FOODBANKS = 10'000;

// The configuration fetched for the food bank, while it is fresh; null otherwise.
std::shared_ptr<const GuestConfig> cachedGuestConfig(int64_t fbID);
// Stores a fetched configuration, fresh from now for the cache's lifetime, replacing any earlier one.
std::shared_ptr<const GuestConfig> cacheGuestConfig(int64_t fbID, Raw body);
// The lifetime of an entry (the setting, read once).
std::chrono::steady_clock::duration configCacheLifetime();

// --- request helpers (public_http)
// The path parameter "fbid" as a positive 64-bit integer; replies 404 {"error": "not_found"} otherwise.
std::optional<int64_t> foodbankID(platform::http::Exchange& x);
// Ends a request whose back-office call failed: 502 when unavailable, the refusal's own status and
// message, else 500. `action` names what was tried, for the log line.
void respondMonoError(platform::http::Exchange& x, std::string_view action, const platform::Error& err);
// Reads the body strictly into the fields; otherwise notes the failure for the access log and answers
// 400 {"error": "Invalid request"} itself.
bool readBody(platform::http::Exchange& x, const platform::json::Fields& fields);
// Answers `success` with the back office's answer, or as respondMonoError for its failure.
void reply(platform::http::Exchange& x, const RawResult& result, unsigned success, std::string_view action);

// --- middleware and handlers
boost::asio::awaitable<void> ConfigRateLimit_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> SendCodeRateLimit_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> VerifyCodeRateLimit_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> SlotsRateLimit_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> BookRateLimit_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> LookupRateLimit_HTTP(platform::http::Exchange& x);

boost::asio::awaitable<void> GetConfig_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> SendCode_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> VerifyCode_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> GetSlots_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> Book_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> LookupConfig_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> Lookup_HTTP(platform::http::Exchange& x);

}  // namespace public_
