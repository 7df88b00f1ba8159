// The appointment and manage-link operations of the back office's internal API.
#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "appointments/appointments.hpp"

namespace appointments {
namespace asio = boost::asio;
namespace json = boost::json;
using platform::Context;
using platform::Error;

namespace {

// Builds the requests for appointments and manage links and returns the answers as Raw without
// interpreting them. Each Mono function makes a path, and for changes and manage links a JSON
// body, then goes through get or post to callAppointments, where the one shared call is made.
// Reads for a signed-in client carry the scope in the query; changes carry it in the body.
// Manage-link calls carry a token instead of a scope. Query text is percent-encoded except for
// unreserved characters, with blanks written as a plus, so values may hold any characters.
std::string queryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// Gives the starting object for the calls that change something; the callers add their own members
// to it.
json::object scopeBody(int64_t fbID, int64_t memberID) {
  json::object body;
  body["fbID"] = fbID;
  body["memberID"] = memberID;
  return body;
}

// Every argument of an awaited call is a named object: GCC 12 destroys some temporaries of a co_await
// expression twice.
asio::awaitable<RawResult> get(const Context& ctx, const char* what, std::string path) {
  std::string operation = what, method = "GET";
  // A default Body is passed on so that the GET is sent without content.
  monoclient::Body none;
  co_return co_await callAppointments(ctx, std::move(operation), std::move(method), std::move(path),
                                      std::move(none));
}

asio::awaitable<RawResult> post(const Context& ctx, const char* what, std::string path, json::object body) {
  std::string operation = what, method = "POST";
  // The payload is built from the object before the call and then moved along, so body is not
  // needed while the request runs.
  monoclient::Body payload(body);
  co_return co_await callAppointments(ctx, std::move(operation), std::move(method), std::move(path),
                                      std::move(payload));
}

}  // namespace

// Takes the list by value because it sorts it. The sort is stable, so entries with equal keys keep
// the order they were given in. The pairs b = "x y" and a = "1" come out as "a=1&b=x+y".
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [key, value] : values) {
    // The separator depends on query being non-empty, which holds after the first pair because
    // each pair writes at least its "=".
    if (!query.empty()) query += '&';
    query += queryEscape(key);
    query += '=';
    query += queryEscape(value);
  }
  return query;
}

// The scope is added to the extra values before sorting, so its place in the query depends on
// their keys. Food bank 3, member 7 and kind "a" give "?fbID=3&kind=a&memberID=7". The "?" is
// included, so the result can be appended straight to a path.
std::string scopeQuery(int64_t fbID, int64_t memberID,
                       std::vector<std::pair<std::string, std::string>> extra) {
  extra.emplace_back("fbID", std::to_string(fbID));
  extra.emplace_back("memberID", std::to_string(memberID));
  return "?" + encodeQuery(std::move(extra));
}

asio::awaitable<RawResult> callAppointments(const Context& ctx, std::string what, std::string method,
                                            std::string path, monoclient::Body body) {
  RawResult result;
  // The sink is tied to result.value before the call, so that the answer lands in the object
  // returned below. The result must therefore stay in place until the await has ended.
  monoclient::Out out = monoclient::RawOut(result.value);
  result.err = co_await monoclient::Call(ctx, std::move(what), std::move(method), std::move(path),
                                         std::move(body), std::move(out));
  co_return result;
}

// The text given to get names the operation for the back-office client and is no part of the URL.
asio::awaitable<RawResult> MonoGetConfig(const Context& ctx, int64_t fbID, int64_t memberID) {
  std::string path = "/internal/appointments/config" + scopeQuery(fbID, memberID);
  co_return co_await get(ctx, "get appointment config", std::move(path));
}

// The date is sent even when it is empty, as "date=", unlike the optional filters of the two list
// calls. The type ID is a number and needs no escaping in the path.
asio::awaitable<RawResult> MonoGetSlots(const Context& ctx, int64_t fbID, int64_t memberID, int64_t typeID,
                                        std::string date) {
  std::string path = "/internal/appointments/types/" + std::to_string(typeID) + "/slots" +
                     scopeQuery(fbID, memberID, {{"date", std::move(date)}});
  co_return co_await get(ctx, "get appointment slots", std::move(path));
}

asio::awaitable<RawResult> MonoPickupCandidates(const Context& ctx, int64_t fbID, int64_t memberID,
                                                std::string kind) {
  std::vector<std::pair<std::string, std::string>> extra;
  // An empty kind is left out altogether, so the back office sees no such key rather than an empty
  // value.
  if (!kind.empty()) extra.emplace_back("kind", std::move(kind));
  std::string path =
      "/internal/appointments/pickup-candidates" + scopeQuery(fbID, memberID, std::move(extra));
  co_return co_await get(ctx, "get pickup candidates", std::move(path));
}

// The IDs are stored as JSON numbers and the time as the string it was given, without parsing or
// converting it here.
asio::awaitable<RawResult> MonoBook(const Context& ctx, int64_t fbID, int64_t memberID, int64_t typeID,
                                    std::string scheduledAtUTC) {
  json::object body = scopeBody(fbID, memberID);
  body["appointment_type_id"] = typeID;
  body["scheduled_at_utc"] = scheduledAtUTC;
  std::string path = "/internal/appointments/bookings";
  co_return co_await post(ctx, "book an appointment", std::move(path), std::move(body));
}

asio::awaitable<RawResult> MonoListBookings(const Context& ctx, int64_t fbID, int64_t memberID,
                                            std::string scope) {
  std::vector<std::pair<std::string, std::string>> extra;
  // Sent under the key "scope", which sorts after fbID and memberID and does not clash with them.
  if (!scope.empty()) extra.emplace_back("scope", std::move(scope));
  std::string path = "/internal/appointments/bookings" + scopeQuery(fbID, memberID, std::move(extra));
  co_return co_await get(ctx, "list appointments", std::move(path));
}

// The appointment is named in the path, and the member goes along in the query, so the back office
// has both to compare.
asio::awaitable<RawResult> MonoGetBooking(const Context& ctx, int64_t fbID, int64_t memberID,
                                          int64_t apptID) {
  std::string path = "/internal/appointments/bookings/" + std::to_string(apptID) + scopeQuery(fbID, memberID);
  co_return co_await get(ctx, "get an appointment", std::move(path));
}

// Cancelling is a POST to a path below the booking, so delete_cart can travel in the body. It is
// sent even when false, which makes the choice explicit.
asio::awaitable<RawResult> MonoCancelBooking(const Context& ctx, int64_t fbID, int64_t memberID,
                                             int64_t apptID, bool deleteCart) {
  json::object body = scopeBody(fbID, memberID);
  body["delete_cart"] = deleteCart;
  std::string path = "/internal/appointments/bookings/" + std::to_string(apptID) + "/cancel";
  co_return co_await post(ctx, "cancel an appointment", std::move(path), std::move(body));
}

// Only the new time is sent next to the scope; the booking to move is named by the path.
asio::awaitable<RawResult> MonoRescheduleBooking(const Context& ctx, int64_t fbID, int64_t memberID,
                                                 int64_t apptID, std::string scheduledAtUTC) {
  json::object body = scopeBody(fbID, memberID);
  body["scheduled_at_utc"] = scheduledAtUTC;
  std::string path = "/internal/appointments/bookings/" + std::to_string(apptID) + "/reschedule";
  co_return co_await post(ctx, "reschedule an appointment", std::move(path), std::move(body));
}

// The body holds the token and nothing else, as no signed-in client is involved in a manage link.
asio::awaitable<RawResult> MonoMagicValidate(const Context& ctx, std::string token) {
  json::object body;
  body["token"] = token;
  std::string path = "/internal/appointments/magic/validate";
  co_return co_await post(ctx, "validate a manage link", std::move(path), std::move(body));
}

// The appointment ID goes in the body here, not in the path as in MonoCancelBooking, so the path
// is the same for each link.
asio::awaitable<RawResult> MonoMagicCancel(const Context& ctx, std::string token, int64_t appointmentID,
                                           bool deleteCart) {
  json::object body;
  body["token"] = token;
  body["appointment_id"] = appointmentID;
  body["delete_cart"] = deleteCart;
  std::string path = "/internal/appointments/magic/cancel";
  co_return co_await post(ctx, "cancel via a manage link", std::move(path), std::move(body));
}

// Has the members of MonoRescheduleBooking, with the token in place of the food bank and member.
asio::awaitable<RawResult> MonoMagicReschedule(const Context& ctx, std::string token, int64_t appointmentID,
                                               std::string scheduledAtUTC) {
  json::object body;
  body["token"] = token;
  body["appointment_id"] = appointmentID;
  body["scheduled_at_utc"] = scheduledAtUTC;
  std::string path = "/internal/appointments/magic/reschedule";
  co_return co_await post(ctx, "reschedule via a manage link", std::move(path), std::move(body));
}

// Sent as a POST although it only asks for slots: the token then travels in the body and stays out
// of the path and query.
asio::awaitable<RawResult> MonoMagicSlots(const Context& ctx, std::string token, int64_t appointmentID,
                                          std::string date) {
  json::object body;
  body["token"] = token;
  body["appointment_id"] = appointmentID;
  body["date"] = date;
  std::string path = "/internal/appointments/magic/slots";
  co_return co_await post(ctx, "get manage-link slots", std::move(path), std::move(body));
}

// Starts from an address alone, with neither token nor scope.
asio::awaitable<RawResult> MonoMagicLookup(const Context& ctx, std::string email) {
  json::object body;
  body["email"] = email;
  std::string path = "/internal/appointments/magic/lookup";
  co_return co_await post(ctx, "look up an appointment", std::move(path), std::move(body));
}

}  // namespace appointments
