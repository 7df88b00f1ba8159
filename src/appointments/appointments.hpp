// Pickup appointments of a signed-in client, and the manage links that open one appointment without a
// login. Appointments belong to the back office: every route relays its request there with the client's
// scope (or the link's token), hands the answer to the browser unchanged, and turns refusals and outages
// into JSON error replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "monoclient/raw.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"

namespace appointments {

using monoclient::Raw;
using RawResult = platform::Result<Raw>;

// The signed-in client as the back office knows it: the household's food bank and the member.
struct Scope {
  int64_t fbID = 0;
  int64_t memberID = 0;
};

// --- back-office operations (mono_appointments_client)

// The values in the standard query form: keys in ascending byte order, keys and values query-escaped
// (blanks as "+").
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> values);
// "?" and the encoded query of "fbID", "memberID" and the extra values: keys in ascending byte order,
// values query-escaped.
std::string scopeQuery(int64_t fbID, int64_t memberID,
                       std::vector<std::pair<std::string, std::string>> extra = {});

// One appointment operation through the back-office client; the answer as a Raw ({} for a 204).
boost::asio::awaitable<RawResult> callAppointments(const platform::Context& ctx, std::string what,
                                                   std::string method, std::string path,
                                                   monoclient::Body body = {});

boost::asio::awaitable<RawResult> MonoGetConfig(const platform::Context& ctx, int64_t fbID, int64_t memberID);
boost::asio::awaitable<RawResult> MonoGetSlots(const platform::Context& ctx, int64_t fbID, int64_t memberID,
                                               int64_t typeID, std::string date);
boost::asio::awaitable<RawResult> MonoPickupCandidates(const platform::Context& ctx, int64_t fbID,
                                                       int64_t memberID, std::string kind);
boost::asio::awaitable<RawResult> MonoBook(const platform::Context& ctx, int64_t fbID, int64_t memberID,
                                           int64_t typeID, std::string scheduledAtUTC);
boost::asio::awaitable<RawResult> MonoListBookings(const platform::Context& ctx, int64_t fbID,
                                                   int64_t memberID, std::string scope);
boost::asio::awaitable<RawResult> MonoGetBooking(const platform::Context& ctx, int64_t fbID, int64_t memberID,
                                                 int64_t apptID);
boost::asio::awaitable<RawResult> MonoCancelBooking(const platform::Context& ctx, int64_t fbID,
                                                    int64_t memberID, int64_t apptID, bool deleteCart);
boost::asio::awaitable<RawResult> MonoRescheduleBooking(const platform::Context& ctx, int64_t fbID,
                                                        int64_t memberID, int64_t apptID,
                                                        std::string scheduledAtUTC);

// Manage links: the token is passed exactly as the browser sent it.
boost::asio::awaitable<RawResult> MonoMagicValidate(const platform::Context& ctx, std::string token);
boost::asio::awaitable<RawResult> MonoMagicCancel(const platform::Context& ctx, std::string token,
                                                  int64_t appointmentID, bool deleteCart);
boost::asio::awaitable<RawResult> MonoMagicReschedule(const platform::Context& ctx, std::string token,
                                                      int64_t appointmentID, std::string scheduledAtUTC);
boost::asio::awaitable<RawResult> MonoMagicSlots(const platform::Context& ctx, std::string token,
                                                 int64_t appointmentID, std::string date);
// The lookup of the guest flow: the back office mails the manage links of that address.
boost::asio::awaitable<RawResult> MonoMagicLookup(const platform::Context& ctx, std::string email);

// --- request helpers (appointments_http)

// A decimal integer as a path parameter or an ID is written: an optional sign, then digits only, within
// the signed 64-bit range ("+7" and "007" are 7).
std::optional<int64_t> parseDecimalInt64(std::string_view text);

// The scope of the signed-in client; replies itself (401, or 500 when the household's food bank cannot
// be found) and gives nothing on failure.
boost::asio::awaitable<std::optional<Scope>> scopeFromRequest(platform::http::Exchange& x);
// The route parameter `name` as a positive integer; replies 400 {"error": "invalid_id"} otherwise.
std::optional<int64_t> pathID(platform::http::Exchange& x, std::string_view name);
// Ends a request whose back-office call failed: 502 when unavailable, the refusal's own status and
// message, else 500. `action` names what was tried, for the log line.
void respondMonoError(platform::http::Exchange& x, const platform::Error& err, std::string_view action);

// The per-address gate of the manage-link and guest-booking routes: true to go on; otherwise the request is
// answered (500 when the limiter fails, 429 when it refuses, with `refusalJSON` as its body when given).
boost::asio::awaitable<bool> applyIPRateLimit(platform::http::Exchange& x, std::string name, double perSecond,
                                              double bucket, std::string_view refusalJSON = {});

// --- middleware and handlers
boost::asio::awaitable<void> GetConfig_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> PickupCandidates_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> GetSlots_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> Book_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> List_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> Get_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> Cancel_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> Reschedule_HTTP(platform::http::Exchange& x);

boost::asio::awaitable<void> HandleManageRateLimiting_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> ManageValidate_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> ManageCancel_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> ManageReschedule_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> ManageSlots_HTTP(platform::http::Exchange& x);

}  // namespace appointments
