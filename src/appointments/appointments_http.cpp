// The appointment routes of a signed-in client and the manage-link routes.
#include <charconv>

#include "appointments/appointments.hpp"
#include "foodbankClient/foodbankClient.hpp"
#include "monoclient/answer.hpp"
#include "platform/log/log.hpp"
#include "ratelimiter/ratelimiter.hpp"

namespace appointments {
namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;
using platform::Error;

namespace {

using platform::json::Fields;

// Serves the appointment routes by checking the request, relaying it through the Mono functions
// and passing the answer on through reply. Routes of a signed-in client start with
// scopeFromRequest, then read the path ID or body; manage-link routes have no client and rely on
// the token in the body. The request helpers write their own error reply and return an empty value
// or false, so a handler stops there and must not answer again. The rate-limit middleware lets a
// request go on only when the gate allows it.
const std::string kInvalidRequest = R"({"error":"invalid_request"})";
const monoclient::FailureAnswers kFailureAnswers{
    "Appointment service", "unavailable while trying to", 502,
    R"({"error":"appointments_unavailable","message":"Appointments are temporarily unavailable. Please try again shortly."})",
    monoclient::RefusalKeys::errorAndMessage};

// Reads the body strictly into the fields. When it cannot, the failure is noted for the access log and
// logged as "Error parsing <what> json" when the route names a `what`, and the request is answered 400.
bool readBody(http::Exchange& x, const Fields& fields, std::string_view what = {}) {
  // The values land in the variables that were registered in fields, so those variables must still
  // be alive here.
  Error err = Raw::ReadBody(x.body(), fields);
  if (!err) return true;
  x.errors.push_back({err.message(), ""});
  // Manage-link routes give no name and so leave only the entry in x.errors.
  if (!what.empty()) log::printf("Error parsing {} json. Error {}\n", what, err);
  x.json(400, kInvalidRequest);
  return false;
}

// Replies with the back office's answer, or maps its failure.
void reply(http::Exchange& x, const RawResult& result, unsigned success, std::string_view action) {
  // The error is looked at first: the value is used only when the call succeeded.
  if (result.err) {
    respondMonoError(x, result.err, action);
    return;
  }
  // The success status is chosen by the route, not taken from the back office: 201 for a booking,
  // 200 for the others.
  x.json(success, result.value.toJSON());
}

// A manage-link body: "token" always, the other members where the route reads them.
struct ManageRequest {
  // The members below keep their defaults when a route does not ask for them, so a handler should
  // read only those it named in its flags.
  std::string Token;
  int64_t AppointmentID = 0;
  bool DeleteCart = false;
  std::string ScheduledAtUTC;
  std::string Date;
};

// One bit for each optional member, so that a route can combine them: kAppointmentID | kDate is 1
// + 8 = 9, and testing 9 against kDeleteCart (2) gives 0.
enum ManageFields : unsigned { kAppointmentID = 1, kDeleteCart = 2, kScheduledAt = 4, kDate = 8 };

// Reads a manage-link body; replies 400 itself when the body does not read or its token is blank. The
// token is kept exactly as sent.
std::optional<ManageRequest> readManageRequest(http::Exchange& x, unsigned fields) {
  ManageRequest req;
  Fields read;
  read.field("token", req.Token);
  if (fields & kAppointmentID) read.field("appointment_id", req.AppointmentID);
  if (fields & kDeleteCart) read.field("delete_cart", req.DeleteCart);
  if (fields & kScheduledAt) read.field("scheduled_at_utc", req.ScheduledAtUTC);
  if (fields & kDate) read.field("date", req.Date);
  if (!readBody(x, read)) return std::nullopt;
  // Catches an empty token as well as one of white space only. The token is searched, not trimmed,
  // so what is passed on stays untouched.
  if (req.Token.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    x.json(400, kInvalidRequest);
    return std::nullopt;
  }
  return req;
}

}  // namespace

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  // A "+" is accepted only in front of a digit: "+-3" is no number.
  if (text.size() > 1 && text.front() == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  int64_t value = 0;
  // from_chars accepts a leading minus but no plus and skips no blanks, which is why the plus is
  // removed above. It stops at the first character that does not fit and reports where.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All the text must have been used: "12a" stops at the "a" and is refused. A number beyond 64
  // bits, such as 9223372036854775808, is refused through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The client must be known before its food bank can be looked up, hence the 401 comes ahead of the
// 500.
asio::awaitable<std::optional<Scope>> scopeFromRequest(http::Exchange& x) {
  foodbankClient::ClientPtr client = foodbankClient::GetClientFromRequest(x);
  if (!client) {
    x.status(401);
    co_return std::nullopt;
  }
  auto [fbID, err] = co_await client->GetFoodbankID(x.ctx);
  if (err) {
    log::printf("Error resolving foodbank for client. Error {}\n", err);
    x.status(500);
    co_return std::nullopt;
  }
  co_return Scope{fbID, client->ID};
}

// Zero and negative numbers parse well but are refused here, so "0", "-4" and "abc" all get the
// same 400.
std::optional<int64_t> pathID(http::Exchange& x, std::string_view name) {
  auto id = parseDecimalInt64(x.param(name));
  if (!id || *id <= 0) {
    x.json(400, R"({"error":"invalid_id"})");
    return std::nullopt;
  }
  return id;
}

void respondMonoError(http::Exchange& x, const Error& err, std::string_view action) {
  monoclient::RespondFailure(x, err, action, kFailureAnswers);
}

namespace {
// Separates a limiter that could not be obtained from one that failed while checking, so that the
// log shows which step went wrong. It is handed to the rate limiter as a callback.
void logGateFailure(const ratelimiter::ClientCheck& failed, std::string_view limiter) {
  if (failed.outcome == ratelimiter::ClientCheck::Outcome::lookupFailed)
    log::printf("Error getting rate limiter {}. Error {}\n", limiter, failed.error);
  else
    log::printf("Error checking rate limit {}. Error {}\n", limiter, failed.error);
}
}  // namespace

asio::awaitable<bool> applyIPRateLimit(http::Exchange& x, std::string name, double perSecond, double bucket,
                                       std::string_view refusalJSON) {
  // The words hold only a view of refusalJSON, so the caller's text must live until the await is
  // over. The object itself is kept in this coroutine's frame.
  const ratelimiter::GateWords words{refusalJSON, logGateFailure};
  co_return co_await ratelimiter::PassClientAddress(x, std::move(name), perSecond, bucket, words);
}

// --- the signed-in client's routes

asio::awaitable<void> GetConfig_HTTP(http::Exchange& x) {
  // The scope comes first in each of the signed-in routes, so a request without a client gets its
  // 401 before its path or body is examined.
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  RawResult result = co_await MonoGetConfig(x.ctx, scope->fbID, scope->memberID);
  reply(x, result, 200, "load the appointment config");
}

asio::awaitable<void> PickupCandidates_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  // A missing kind becomes an empty string, which MonoPickupCandidates leaves out of the query.
  std::string kind = x.query("kind").value_or("");
  RawResult result = co_await MonoPickupCandidates(x.ctx, scope->fbID, scope->memberID, std::move(kind));
  reply(x, result, 200, "load pickup candidates");
}

// The type ID is checked here, while the date is relayed as given; a missing one goes on as an
// empty value.
asio::awaitable<void> GetSlots_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  auto typeID = pathID(x, "typeID");
  if (!typeID) co_return;
  std::string date = x.query("date").value_or("");
  RawResult result = co_await MonoGetSlots(x.ctx, scope->fbID, scope->memberID, *typeID, std::move(date));
  reply(x, result, 200, "load appointment slots");
}

// The name given to readBody puts a parse failure in the log. The reply is 201 because a booking
// is created.
asio::awaitable<void> Book_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  int64_t typeID = 0;
  std::string scheduledAt;
  Fields body;
  body.field("appointment_type_id", typeID).field("scheduled_at_utc", scheduledAt);
  if (!readBody(x, body, "appointment booking")) co_return;
  RawResult result = co_await MonoBook(x.ctx, scope->fbID, scope->memberID, typeID, std::move(scheduledAt));
  reply(x, result, 201, "book an appointment");
}

asio::awaitable<void> List_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  // This query value filters the list and has nothing to do with the client's Scope held in the
  // variable above it.
  std::string filter = x.query("scope").value_or("");
  RawResult result = co_await MonoListBookings(x.ctx, scope->fbID, scope->memberID, std::move(filter));
  reply(x, result, 200, "list appointments");
}

asio::awaitable<void> Get_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  auto id = pathID(x, "appointmentID");
  if (!id) co_return;
  RawResult result = co_await MonoGetBooking(x.ctx, scope->fbID, scope->memberID, *id);
  reply(x, result, 200, "load an appointment");
}

// The path ID must be valid, but the body is optional, so the result of reading it is dropped and
// deleteCart starts out false.
asio::awaitable<void> Cancel_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  auto id = pathID(x, "appointmentID");
  if (!id) co_return;
  // Read leniently: no body, or one that does not read, cancels without deleting the cart.
  bool deleteCart = false;
  (void)Raw::ReadBody(x.body(), Fields().field("delete_cart", deleteCart));
  RawResult result = co_await MonoCancelBooking(x.ctx, scope->fbID, scope->memberID, *id, deleteCart);
  reply(x, result, 200, "cancel an appointment");
}

// The ID is checked before the body, so a request wrong in both gets invalid_id rather than
// invalid_request.
asio::awaitable<void> Reschedule_HTTP(http::Exchange& x) {
  auto scope = co_await scopeFromRequest(x);
  if (!scope) co_return;
  auto id = pathID(x, "appointmentID");
  if (!id) co_return;
  std::string scheduledAt;
  Fields body;
  body.field("scheduled_at_utc", scheduledAt);
  if (!readBody(x, body, "appointment reschedule")) co_return;
  RawResult result =
      co_await MonoRescheduleBooking(x.ctx, scope->fbID, scope->memberID, *id, std::move(scheduledAt));
  reply(x, result, 200, "reschedule an appointment");
}

// --- manage links

asio::awaitable<void> HandleManageRateLimiting_HTTP(http::Exchange& x) {
  // One name for the middleware, so the routes behind it share this limiter instead of each having
  // its own.
  std::string name = "appointmentManage";
  // A rate of 0.5 a second is one request every two seconds; refilling a bucket of 30 at that rate
  // takes 60 seconds.
  bool allowed = co_await applyIPRateLimit(x, std::move(name), 0.5, 30);  // a bare 429
  // When the gate refuses, it has already answered, so the rest of the chain must not run.
  if (allowed) co_await x.next();
}

// No flags are passed, so the token is the only member read from the body.
asio::awaitable<void> ManageValidate_HTTP(http::Exchange& x) {
  auto req = readManageRequest(x, 0);
  if (!req) co_return;
  RawResult result = co_await MonoMagicValidate(x.ctx, std::move(req->Token));
  reply(x, result, 200, "validate a manage link");
}

asio::awaitable<void> ManageCancel_HTTP(http::Exchange& x) {
  auto req = readManageRequest(x, kAppointmentID | kDeleteCart);
  if (!req) co_return;
  // Moving the token out while reading other members in the same call is fine: they are separate
  // objects, so the order of the arguments does not matter.
  RawResult result =
      co_await MonoMagicCancel(x.ctx, std::move(req->Token), req->AppointmentID, req->DeleteCart);
  reply(x, result, 200, "cancel via a manage link");
}

asio::awaitable<void> ManageReschedule_HTTP(http::Exchange& x) {
  auto req = readManageRequest(x, kAppointmentID | kScheduledAt);
  if (!req) co_return;
  RawResult result = co_await MonoMagicReschedule(x.ctx, std::move(req->Token), req->AppointmentID,
                                                  std::move(req->ScheduledAtUTC));
  reply(x, result, 200, "reschedule via a manage link");
}

// Needs the appointment as well as the date, since no type ID is given here as it is in
// GetSlots_HTTP.
asio::awaitable<void> ManageSlots_HTTP(http::Exchange& x) {
  auto req = readManageRequest(x, kAppointmentID | kDate);
  if (!req) co_return;
  RawResult result =
      co_await MonoMagicSlots(x.ctx, std::move(req->Token), req->AppointmentID, std::move(req->Date));
  reply(x, result, 200, "load manage-link slots");
}

}  // namespace appointments
