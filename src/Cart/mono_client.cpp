// The cart operations of the back office, each one call through the shared mono internal API client.
#include <boost/json.hpp>

#include "Cart/cart.hpp"
#include "platform/json/writer.hpp"

namespace Cart {
using platform::Context;
using platform::Error;

// Turns each cart operation into one HTTP request to the back office and decodes the answer. The
// public functions build a path and perhaps a JSON body, and cartCall or callMono sends them. The
// food bank and member travel in the query for GET and DELETE, and in the JSON body for POST and
// PUT. Failures are returned as an Error, and the caller has to turn them into a reply.
const Error& ErrMonoUnavailable = monoclient::ErrUnavailable;

// Tests the code the error carries, not whether it is the same object as ErrMonoUnavailable.
bool isMonoUnavailable(const Error& err) {
  return err.is(monoclient::make_error_code(monoclient::errc::unavailable));
}

namespace {

constexpr const char* kWhat = "cart operation";

// Characters that may stand in a path segment as they are. "/", "?", "%" and blanks are not among
// them, nor are bytes above 127, so a UTF-8 letter is encoded byte by byte.
bool unreservedInSegment(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// One path segment, percent-encoded. "." and ".." are encoded too, so that a GUID taken from a request can
// never step out of the cart's path.
std::string escapeSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Only a segment that is wholly "." or ".." has its dots encoded; "a.b" passes unchanged.
  bool dots = s == "." || s == "..";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: with a signed char, a byte above 127 would give a negative index
  // into hex below.
  for (unsigned char c : s) {
    if (unreservedInSegment(c) && !dots) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: "/" is 0x2F, giving 2 and 15, so "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes into an object the caller has already opened and leaves it open for further fields.
void writeScope(platform::json::Writer& w, int64_t fbID, int64_t memberID) {
  w.field("fbID", fbID).field("memberID", memberID);
}

boost::asio::awaitable<Error> callMono(const Context& ctx, std::string method, std::string path,
                                       std::string body, monoclient::Out out) {
  // An empty string stands for a request without a body, which is how GET and DELETE are sent.
  monoclient::Body payload = body.empty() ? monoclient::Body() : monoclient::Body::Text(std::move(body));
  co_return co_await monoclient::Call(ctx, kWhat, std::move(method), std::move(path), std::move(payload),
                                      std::move(out));
}

// A call whose answer is a cart.
boost::asio::awaitable<CartResult> cartCall(const Context& ctx, std::string method, std::string path,
                                            std::string body) {
  CartResult result;
  // The handler writes into result by reference. That holds because result lives in this
  // coroutine's frame until the awaited call below has ended.
  monoclient::Out out(
      [&result](boost::json::value&& v, std::string_view) { return decode(v, result.value); });
  result.err = co_await callMono(ctx, std::move(method), std::move(path), std::move(body), std::move(out));
  co_return result;
}

}  // namespace

// The GUID is escaped, but the suffix goes in as it stands and must already be valid path text.
// Food bank 3, member 7, GUID "ab" and no suffix give
// "/internal/order/carts/ab?fbID=3&memberID=7".
std::string monoCartPath(int64_t fbID, int64_t memberID, std::string_view cartGUID, std::string_view suffix) {
  return fmt::format("/internal/order/carts/{}{}?fbID={}&memberID={}", escapeSegment(cartGUID), suffix, fbID,
                     memberID);
}

std::string monoScopeBody(int64_t fbID, int64_t memberID) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  writeScope(w, fbID, memberID);
  w.endObject();
  return out;
}

// The "items" array is written even when no list was given, so the request always has the same
// shape. A list of item 5 with quantity 2 followed by an empty line yields an array with one
// entry.
std::string monoItemsBody(int64_t fbID, int64_t memberID,
                          const std::optional<std::vector<std::optional<ItemInCart>>>& items) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  writeScope(w, fbID, memberID);
  w.key("items").beginArray();
  if (items) {
    for (const auto& line : *items) {
      if (!line) continue;
      w.beginObject().field("itemID", line->ItemID).field("qty", line->Qty).endObject();
    }
  }
  w.endArray().endObject();
  return out;
}

// Fields that are not set are left out rather than sent as null or empty. Without an appointment
// the body is the same as that of monoScopeBody.
std::string monoSubmitBody(int64_t fbID, int64_t memberID,
                           const std::optional<SubmitAppointmentInput>& appointment) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  writeScope(w, fbID, memberID);
  if (appointment) {
    if (!appointment->Fulfillment.empty()) w.field("fulfillment", appointment->Fulfillment);
    if (appointment->PickupAppointmentID) w.field("pickup_appointment_id", *appointment->PickupAppointmentID);
    // Written independently of pickup_appointment_id: if both are set, both are sent, and the
    // choice between them is not made here.
    if (appointment->NewSlot) {
      w.key("new_slot")
          .beginObject()
          .field("appointment_type_id", appointment->NewSlot->AppointmentTypeID)
          .field("scheduled_at_utc", appointment->NewSlot->ScheduledAtUTC)
          .endObject();
    }
  }
  w.endObject();
  return out;
}

// Needs no GUID, which is why the handlers also use it to load the active cart.
boost::asio::awaitable<CartResult> MonoCreateCart(const Context& ctx, int64_t fbID, int64_t memberID) {
  std::string body = monoScopeBody(fbID, memberID);
  co_return co_await cartCall(ctx, "POST", "/internal/order/carts", std::move(body));
}

boost::asio::awaitable<CartResult> MonoGetCart(const Context& ctx, int64_t fbID, int64_t memberID,
                                               std::string cartGUID) {
  std::string path = monoCartPath(fbID, memberID, cartGUID, "");
  co_return co_await cartCall(ctx, "GET", std::move(path), std::string());
}

// The items are turned into text before the first await, so the reference is not needed once the
// request is under way.
boost::asio::awaitable<CartResult> MonoUpdateCartItems(
    const Context& ctx, int64_t fbID, int64_t memberID, std::string cartGUID,
    const std::optional<std::vector<std::optional<ItemInCart>>>& items) {
  std::string path = "/internal/order/carts/" + escapeSegment(cartGUID) + "/items";
  std::string body = monoItemsBody(fbID, memberID, items);
  co_return co_await cartCall(ctx, "PUT", std::move(path), std::move(body));
}

boost::asio::awaitable<CartResult> MonoSubmitCart(const Context& ctx, int64_t fbID, int64_t memberID,
                                                  std::string cartGUID,
                                                  const std::optional<SubmitAppointmentInput>& appointment) {
  std::string path = "/internal/order/carts/" + escapeSegment(cartGUID) + "/submit";
  std::string body = monoSubmitBody(fbID, memberID, appointment);
  co_return co_await cartCall(ctx, "POST", std::move(path), std::move(body));
}

// Goes through callMono directly because no cart is decoded from the answer; only the error is of
// interest.
boost::asio::awaitable<Error> MonoDeleteCart(const Context& ctx, int64_t fbID, int64_t memberID,
                                             std::string cartGUID) {
  std::string path = monoCartPath(fbID, memberID, cartGUID, "");
  monoclient::Out none;
  co_return co_await callMono(ctx, "DELETE", std::move(path), std::string(), std::move(none));
}

}  // namespace Cart
