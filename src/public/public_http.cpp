// The guest booking routes: per-route limits, the food bank ID from the path, the configuration cache,
// the bot check's place and the answers for failed back-office calls.
#include <cstdlib>

#include "appointments/appointments.hpp"
#include "monoclient/answer.hpp"
#include "platform/core/env.hpp"
#include "platform/log/log.hpp"
#include "public/public.hpp"
#include "public/turnstile.hpp"

namespace public_ {
namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;
using platform::Error;
using Clock = std::chrono::steady_clock;

namespace {

// The 3600 is fixed text shared by all six limiters below, not worked out per caller. It equals
// bucket divided by rate for five of them, for instance 10 / (1/360); the config limiter's 20 /
// (1/60) comes to 1200 seconds.
const std::string kRateLimited = R"({"error":"rate_limited","retry_after":3600})";
const std::string kInvalidRequest = R"({"error":"Invalid request"})";
const monoclient::FailureAnswers kFailureAnswers{"Appointment service", "unavailable trying to", 502,
                                                 R"({"error":"Booking is temporarily unavailable."})",
                                                 monoclient::RefusalKeys::errorAndMessage};

// Concurrent misses each fetch and the last store wins.
GuestConfigCache configCache(CONFIG_CACHE_MAX_FOODBANKS);

// The guest's answer: the configuration with the verifier's current site key (also when the check is off),
// built in a copy so the shared cached body is never changed.
std::string withSiteKey(const Raw& config, std::string siteKey) {
  Raw answer = config;
  answer.setString("turnstile_site_key", std::move(siteKey));
  return answer.toJSON();
}

// Reuses the ready-made text while the site key is still the one it was built with. The key is
// read on each call, so a changed key reaches guests before the cached entry expires; until then
// each hit pays for a copy and a new serialization, because the rebuilt text is not stored.
std::string answerFor(const GuestConfig& config) {
  std::string siteKey = verifier().SiteKey();
  return siteKey == config.siteKey ? config.answer : withSiteKey(config.body, std::move(siteKey));
}

// A body that could not be read into the route's record: noted for the access log and answered 400.
void invalidBody(http::Exchange& x, const Error& err) {
  x.errors.push_back({err.message(), ""});
  x.json(400, kInvalidRequest);
}

// A member that is any JSON value, passed on as received; null when absent.
std::string anyValue(const Raw& body, std::string_view key) {
  const std::string* v = body.find(key);
  return v ? *v : "null";
}

}  // namespace

// --- the configuration cache

Clock::duration configCacheLifetime() {
  // The setting is read once, on the first call, and kept for the life of the process; unlike the
  // site key, a later change has no effect until a restart.
  static const Clock::duration lifetime = [] {
    std::string text = platform::getenv(CONFIG_CACHE_SECONDS_ENV);
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // The whole text must be a number above 0 and at most 86400, otherwise 60 seconds apply: "60s"
    // stops at the 's' and falls back. Writing !(seconds > 0) also rejects NaN, which seconds <= 0
    // would let through.
    if (text.empty() || end == text.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400)
      return Clock::duration(std::chrono::seconds(60));
    // Going through a double duration keeps fractions, so "1.5" gives 1500 ms; the upper bound
    // above keeps the cast in range.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }();
  return lifetime;
}

// An entry is still served at the exact moment it expires. An expired one is reported as a miss
// but left in place, since erasing needs the exclusive lock that store() takes. The returned
// pointer keeps the configuration alive even if the entry is replaced or evicted meanwhile.
std::shared_ptr<const GuestConfig> GuestConfigCache::find(int64_t fbID, Clock::time_point now) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(fbID);
  if (it == entries_.end() || now > it->second.expires) return nullptr;
  return it->second.config;
}

// Makes room only when the table is full and the ID is new; refreshing a known ID evicts nothing.
// One pass drops expired entries and remembers the live one that expires first. With capacity 3,
// expiries 10, 50 and 70 and now 20, the first is dropped and that suffices; at now 5 nothing has
// expired, so the same entry goes as the soonest.
void GuestConfigCache::store(int64_t fbID, std::shared_ptr<const GuestConfig> config,
                             Clock::time_point expires, Clock::time_point now) {
  std::unique_lock lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(fbID)) {
    auto soonest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now > it->second.expires) {
        it = entries_.erase(it);
        continue;
      }
      // Reached only by live entries, so soonest never refers to one erased in this loop.
      if (soonest == entries_.end() || it->second.expires < soonest->second.expires) soonest = it;
      ++it;
    }
    // The size is tested again because the sweep may already have made room; the end() test covers
    // a table with nothing left to evict.
    if (entries_.size() >= capacity_ && soonest != entries_.end()) entries_.erase(soonest);
  }
  entries_[fbID] = cachedConfig{std::move(config), expires};
}

// Expired entries that no store has swept yet are counted too.
size_t GuestConfigCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::shared_ptr<const GuestConfig> cachedGuestConfig(int64_t fbID) {
  return configCache.find(fbID, Clock::now());
}

// Reads the site key once and keeps it beside the answer built from it, so the two always agree
// and answerFor can later detect a changed key by comparing.
std::shared_ptr<const GuestConfig> cacheGuestConfig(int64_t fbID, Raw body) {
  std::string siteKey = verifier().SiteKey();
  // Must come before the next statement, which moves both body and siteKey away.
  std::string answer = withSiteKey(body, siteKey);
  auto stored = std::make_shared<const GuestConfig>(
      GuestConfig{std::move(body), std::move(siteKey), std::move(answer)});
  // One clock reading serves both the expiry and the sweep; the lifetime therefore starts after
  // the fetch, not before it.
  auto now = Clock::now();
  configCache.store(fbID, stored, now + configCacheLifetime(), now);
  return stored;
}

// --- gates and answers

std::optional<int64_t> foodbankID(http::Exchange& x) {
  // Text that is no number, zero and negative IDs all get the same 404. An empty result means the
  // request is already answered, so the caller must return without writing anything more.
  auto id = appointments::parseDecimalInt64(x.param("fbid"));
  if (!id || *id <= 0) {
    x.json(404, R"({"error":"not_found"})");
    return std::nullopt;
  }
  return id;
}

// The action is a bare verb phrase such as "verify a code"; the rest of the wording and the
// statuses come from the one table, so the routes fail alike.
void respondMonoError(http::Exchange& x, std::string_view action, const Error& err) {
  monoclient::RespondFailure(x, err, action, kFailureAnswers);
}

// False means the 400 has been sent and the caller must stop. The fields are bound to the caller's
// own variables, which should be used only after true.
bool readBody(http::Exchange& x, const platform::json::Fields& fields) {
  Error err = Raw::ReadBody(x.body(), fields);
  if (err) invalidBody(x, err);
  return !err;
}

void reply(http::Exchange& x, const RawResult& result, unsigned success, std::string_view action) {
  if (result.err) {
    respondMonoError(x, action, result.err);
    return;
  }
  x.json(success, result.value.toJSON());
}

// --- limiters, each its route's first handler

namespace {
// The awaited values are named first: GCC 12 mishandles temporaries and conditions around co_await.
asio::awaitable<void> limited(http::Exchange& x, const char* limiter, double perSecond, double bucket) {
  std::string name = limiter;
  bool allowed = co_await appointments::applyIPRateLimit(x, std::move(name), perSecond, bucket, kRateLimited);
  // Only an allowed request moves on; for a refused one nothing is written here, as the refusal
  // text was already handed to the limiter call.
  if (allowed) co_await x.next();
}
}  // namespace

asio::awaitable<void> ConfigRateLimit_HTTP(http::Exchange& x) {
  // A burst of 20, then one more a minute. The 1.0 matters: 1 / 60 in integers would be a rate of
  // zero.
  co_await limited(x, "publicBookConfig", 1.0 / 60, 20);
}
asio::awaitable<void> SendCodeRateLimit_HTTP(http::Exchange& x) {
  co_await limited(x, "publicBookSendCode", 1.0 / 360, 10);
}
asio::awaitable<void> VerifyCodeRateLimit_HTTP(http::Exchange& x) {
  co_await limited(x, "publicBookVerifyCode", 1.0 / 180, 20);
}
asio::awaitable<void> SlotsRateLimit_HTTP(http::Exchange& x) {
  // The most generous limit of the six: 120 at once, then one every 30 seconds.
  co_await limited(x, "publicBookSlots", 1.0 / 30, 120);
}
asio::awaitable<void> BookRateLimit_HTTP(http::Exchange& x) {
  co_await limited(x, "publicBookBook", 1.0 / 360, 10);
}
asio::awaitable<void> LookupRateLimit_HTTP(http::Exchange& x) {
  co_await limited(x, "publicAppointmentLookup", 1.0 / 360, 10);
}

// --- handlers; the gates run in this order: limiter, food bank ID, bot check, body

asio::awaitable<void> GetConfig_HTTP(http::Exchange& x) {
  auto fbID = foodbankID(x);
  if (!fbID) co_return;
  if (auto cached = cachedGuestConfig(*fbID)) {
    // A hit makes no back-office call, but the site key may have changed since the entry was
    // stored, hence answerFor and not the stored text directly.
    x.json(200, answerFor(*cached));
    co_return;
  }
  RawResult fetched = co_await guestConfig(x.ctx, *fbID);
  if (fetched.err) {
    // nothing is cached, and an expired entry is not served
    respondMonoError(x, "get the booking config", fetched.err);
    co_return;
  }
  auto stored = cacheGuestConfig(*fbID, std::move(fetched.value));
  // The stored text can go out as it is, because cacheGuestConfig has just built it with the
  // current site key.
  x.json(200, stored->answer);
}

asio::awaitable<void> SendCode_HTTP(http::Exchange& x) {
  auto fbID = foodbankID(x);
  if (!fbID) co_return;
  // Placed ahead of the parsing and the back-office call, so a request that fails the check costs
  // neither.
  bool passed = co_await requireTurnstile(x);
  if (!passed) co_return;
  // Parsed without a field list because both members may be any JSON value and are forwarded
  // untouched.
  auto [body, err] = Raw::ParseBody(x.body());
  if (err) {
    invalidBody(x, err);
    co_return;
  }
  std::string neighbour = anyValue(body, "neighbour"), representative = anyValue(body, "representative");
  RawResult result = co_await guestSendCode(x.ctx, *fbID, std::move(neighbour), std::move(representative));
  reply(x, result, 200, "send a verification code");
}

asio::awaitable<void> VerifyCode_HTTP(http::Exchange& x) {
  auto fbID = foodbankID(x);
  if (!fbID) co_return;
  std::string email, code;
  if (!readBody(x, platform::json::Fields().field("email", email).field("code", code))) co_return;
  RawResult result = co_await guestVerifyCode(x.ctx, *fbID, std::move(email), std::move(code));
  reply(x, result, 200, "verify a code");
}

asio::awaitable<void> GetSlots_HTTP(http::Exchange& x) {
  auto fbID = foodbankID(x);
  if (!fbID) co_return;
  std::string session(x.header("X-Guest-Session"));
  // Missing query values become empty text and are passed on, not refused here; the type ID also
  // stays text, while Book_HTTP reads it as a number.
  std::string typeID = x.query("type_id").value_or("");
  std::string date = x.query("date").value_or("");
  RawResult result =
      co_await guestSlots(x.ctx, *fbID, std::move(session), std::move(typeID), std::move(date));
  reply(x, result, 200, "get available times");
}

asio::awaitable<void> Book_HTTP(http::Exchange& x) {
  auto fbID = foodbankID(x);
  if (!fbID) co_return;
  bool passed = co_await requireTurnstile(x);
  if (!passed) co_return;
  std::string sessionToken, scheduledAt;
  int64_t typeID = 0;
  // Parsed once and used twice: for the three typed fields, then for existing_client as raw JSON.
  auto [body, err] = Raw::ParseBody(x.body());
  if (!err) {
    platform::json::Fields fields;
    fields.field("session_token", sessionToken)
        .field("appointment_type_id", typeID)
        .field("scheduled_at_utc", scheduledAt);
    // Reusing err sends a malformed body and a badly typed field down the same 400 path below.
    err = body.read(fields);
  }
  if (err) {
    invalidBody(x, err);
    co_return;
  }
  std::string existingClient = anyValue(body, "existing_client");
  RawResult result = co_await guestBook(x.ctx, *fbID, std::move(sessionToken), typeID, std::move(scheduledAt),
                                        std::move(existingClient));
  reply(x, result, 201, "book an appointment");
}

}  // namespace public_
