// The cart routes, the list of items a household may order online, and its points.
#include <boost/json.hpp>

#include "Cart/cart.hpp"
#include "monoclient/answer.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace Cart {
namespace json = boost::json;
namespace http = platform::http;
namespace log = platform::log;
using platform::Error;

namespace {

// Serves the cart routes: each handler finds the signed-in client, calls the back office or the
// database, and writes the result as JSON. The helpers that can fail answer the exchange
// themselves and hand back an empty or not-ok value, so a handler must return at once when it gets
// one. Changes to a cart go through editableCart, which loads the active cart and checks its lock,
// so the GUID sent on with a change comes from the back office and not from the browser. Only the
// read route takes a GUID from the query.
const monoclient::FailureAnswers kFailureAnswers{
    "Cart service", "unavailable while trying to", 503,
    R"({"message":"Ordering is temporarily unavailable. Please try again in a moment."})",
    monoclient::RefusalKeys::message};

// An empty string counts as blank too, since the search finds no character outside the set and
// gives npos.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The ok flag of the scope is set only by the last return. In the other two cases the 401 or 500
// is already on the exchange, so callers only test ok and leave.
boost::asio::awaitable<Scope> cartScopeFromRequest(http::Exchange& x) {
  foodbankClient::ClientPtr client = foodbankClient::GetClientFromRequest(x);
  if (!client) {
    x.status(401);
    co_return Scope{};
  }
  auto [fbID, err] = co_await client->GetFoodbankID(x.ctx);
  if (err) {
    log::printf("Error resolving foodbank for client. Error {}\n", err);
    x.status(500);
    co_return Scope{};
  }
  co_return Scope{fbID, client->ID, true};
}

void respondMonoError(http::Exchange& x, const Error& err, std::string_view action) {
  monoclient::RespondFailure(x, err, action, kFailureAnswers);
}

// Lets the browser see a refusal in the back office's own words, which checkout uses. Outages,
// refusals without a body and errors that are no API refusal fall through to the general answers
// of respondMonoError.
void respondMonoErrorVerbatim(http::Exchange& x, const Error& err, std::string_view action) {
  const auto* refusal = monoclient::AsAPIError(err);
  // Order matters here: refusal may be null, so the null test must come before the body is looked
  // at.
  if (!isMonoUnavailable(err) && refusal != nullptr && !refusal->Body.empty()) {
    log::printf("Cart service refused to {} with status {}\n", action, refusal->StatusCode);
    x.data(static_cast<unsigned>(refusal->StatusCode), "application/json; charset=utf-8", refusal->Body);
    return;
  }
  respondMonoError(x, err, action);
}

// Gets the cart with the same create call that CreateCart_HTTP uses, then insists on a GUID. An
// empty result means the request has been answered.
boost::asio::awaitable<std::optional<Cart>> activeCartForWrite(http::Exchange& x, int64_t fbID,
                                                               int64_t memberID) {
  auto [cart, err] = co_await MonoCreateCart(x.ctx, fbID, memberID);
  if (err) {
    respondMonoError(x, err, "load the cart");
    co_return std::nullopt;
  }
  // The GUID becomes a path segment of the next call, so a cart without one cannot be addressed
  // and is answered as not found.
  if (cart.CartGUID.empty()) {
    x.status(404);
    co_return std::nullopt;
  }
  co_return std::move(cart);
}

// The gate before each change to a cart. The verb only feeds the log line. An empty lockedBody
// gives a bare 423, any other text is sent as the JSON body of the 423.
boost::asio::awaitable<std::optional<Cart>> editableCart(http::Exchange& x, const Scope& scope,
                                                         std::string verb, std::string lockedBody) {
  std::optional<Cart> cart = co_await activeCartForWrite(x, scope.fbID, scope.memberID);
  // One return serves two cases: no cart, where the answer is already written, and a cart the
  // client may edit. The test for an empty optional comes first, so that CanClientEdit is asked
  // only of a cart that exists.
  if (!cart || cart->CanClientEdit()) co_return cart;
  log::printf("Attempt to {} cart while cart is locked with status {}. Aborting\n", verb, cart->Status);
  if (lockedBody.empty()) {
    x.status(423);
  } else {
    x.json(423, std::move(lockedBody));
  }
  co_return std::nullopt;
}

// Three outcomes reach checkout: no choice, a decoded choice with ok true, and ok false with the
// 400 already written. The plain {} returns leave ok at the default its type declares.
AppointmentChoice submitAppointmentFromRequest(http::Exchange& x) {
  // No body, a declared length of 0 and a body of white space alike carry no choice.
  if (blank(x.body())) return {};
  auto [value, err] = platform::json::parse(x.body());
  SubmitAppointmentInput input;
  // Decoding runs only after a successful parse, so err holds the first failure and one branch can
  // report both kinds.
  if (!err) err = decode(value, input);
  if (err) {
    log::printf("Malformed checkout body. Error {}\n", err);
    std::string body;
    platform::json::Writer(body).beginObject().field("error", "invalid_request").endObject();
    x.json(400, std::move(body));
    return {std::nullopt, false};
  }
  // Input in which none of the three fields is set is treated like a missing body, so the order is
  // submitted without an appointment.
  if (input.Fulfillment.empty() && !input.PickupAppointmentID && !input.NewSlot) return {};
  return {std::move(input), true};
}

// Overwrites the limits of the items in place with those of the cart. An empty map leaves the
// items as they were loaded, while a filled one decides for all of them. With a map that holds
// only item 5 with HasLimit true and Limit 2, item 5 gets that limit and item 9 loses whatever
// limit it had.
void applyEffectiveLimitsToItems(std::vector<Item>& items, const std::map<int64_t, EffectiveLimit>& limits) {
  if (limits.empty()) return;
  for (Item& item : items) {
    auto found = limits.find(item.ID);
    // Absence from a filled map means no limit, so all three fields are reset together and no
    // stale limit stays behind.
    if (found == limits.end()) {
      item.HasLimit = false;
      item.Limit = 0;
      item.IsDynamic = false;
    } else {
      item.HasLimit = found->second.HasLimit;
      item.Limit = found->second.Limit;
      item.IsDynamic = found->second.IsDynamic;
    }
  }
}

boost::asio::awaitable<void> CreateCart_HTTP(http::Exchange& x) {
  Scope scope = co_await cartScopeFromRequest(x);
  if (!scope.ok) co_return;
  auto [cart, err] = co_await MonoCreateCart(x.ctx, scope.fbID, scope.memberID);
  if (err) {
    respondMonoError(x, err, "create a cart");
    co_return;
  }
  x.json(200, toJSON(cart));
}

// With a cartGUID in the query that very cart is read; without one, or with an empty one, the
// create call supplies the cart. Both branches fill the same result, so the error handling below
// serves both.
boost::asio::awaitable<void> GetActiveCart_HTTP(http::Exchange& x) {
  Scope scope = co_await cartScopeFromRequest(x);
  if (!scope.ok) co_return;
  std::string guid = x.query("cartGUID").value_or("");
  CartResult result;
  if (!guid.empty()) {
    result = co_await MonoGetCart(x.ctx, scope.fbID, scope.memberID, std::move(guid));
  } else {
    result = co_await MonoCreateCart(x.ctx, scope.fbID, scope.memberID);
  }
  if (result.err) {
    const auto* refusal = monoclient::AsAPIError(result.err);
    // A 404 refusal is passed on as a bare status, ahead of the general mapping used for the other
    // failures.
    if (refusal != nullptr && refusal->StatusCode == 404) {
      x.status(404);
    } else {
      respondMonoError(x, result.err, "load the cart");
    }
    co_return;
  }
  x.json(200, toJSON(result.value));
}

// The body is parsed before the cart is loaded, so a malformed one is refused with 400 without any
// cart call.
boost::asio::awaitable<void> UpdateCartItems_HTTP(http::Exchange& x) {
  Scope scope = co_await cartScopeFromRequest(x);
  if (!scope.ok) co_return;
  auto [value, err] = platform::json::parse(x.body());
  // Both the list and each of its lines may be empty. monoItemsBody turns an empty list into an
  // empty array and skips empty lines.
  std::optional<std::vector<std::optional<ItemInCart>>> lines;
  if (!err) err = decode(value, lines);
  if (err) {
    x.errors.push_back({err.message(), {}});
    log::printf("Error parsing json. Error {}\n", err);
    x.status(400);
    co_return;
  }
  // The empty locked text selects the bare 423 in editableCart.
  std::string verb = "edit", locked;
  std::optional<Cart> cart = co_await editableCart(x, scope, std::move(verb), std::move(locked));
  if (!cart) co_return;
  auto [updated, updateErr] =
      co_await MonoUpdateCartItems(x.ctx, scope.fbID, scope.memberID, std::move(cart->CartGUID), lines);
  if (updateErr) {
    respondMonoError(x, updateErr, "update the cart");
    co_return;
  }
  x.json(200, toJSON(updated));
}

// Unlike edit and checkout, a locked cart is answered here with a JSON message. Success is a 204
// without a body.
boost::asio::awaitable<void> DeleteCart_HTTP(http::Exchange& x) {
  Scope scope = co_await cartScopeFromRequest(x);
  if (!scope.ok) co_return;
  std::string verb = "delete", locked = R"({"message":"Cart is locked"})";
  std::optional<Cart> cart = co_await editableCart(x, scope, std::move(verb), std::move(locked));
  if (!cart) co_return;
  Error err = co_await MonoDeleteCart(x.ctx, scope.fbID, scope.memberID, std::move(cart->CartGUID));
  if (err) {
    respondMonoError(x, err, "delete the cart");
    co_return;
  }
  x.status(204);
}

// The lock is checked before the body is read, so a locked cart gives 423 even when the checkout
// body is malformed.
boost::asio::awaitable<void> CheckoutCart_HTTP(http::Exchange& x) {
  Scope scope = co_await cartScopeFromRequest(x);
  if (!scope.ok) co_return;
  std::string verb = "checkout", locked;
  std::optional<Cart> cart = co_await editableCart(x, scope, std::move(verb), std::move(locked));
  if (!cart) co_return;
  AppointmentChoice choice = submitAppointmentFromRequest(x);
  if (!choice.ok) co_return;
  auto [submitted, err] = co_await MonoSubmitCart(x.ctx, scope.fbID, scope.memberID,
                                                  std::move(cart->CartGUID), choice.appointment);
  if (err) {
    respondMonoErrorVerbatim(x, err, "submit the order");
    co_return;
  }
  x.json(200, toJSON(submitted));
}

// Joins two sources: the items come from the database, their effective limits and groups from the
// cart. Failure of either ends the request, so no list goes out without the cart's limits applied.
boost::asio::awaitable<void> GetAvailableItems_HTTP(http::Exchange& x) {
  foodbankClient::ClientPtr client = foodbankClient::GetClientFromRequest(x);
  if (!client) {
    x.status(401);
    co_return;
  }
  auto [items, err] = co_await getItemsAvailibleForClient_DB(x.ctx, *client);
  if (err) {
    log::printf("Error getting items available for client. Error {}\n", err);
    x.status(500);
    co_return;
  }
  Scope scope = co_await cartScopeFromRequest(x);
  if (!scope.ok) co_return;
  auto [cart, cartErr] = co_await MonoCreateCart(x.ctx, scope.fbID, scope.memberID);
  if (cartErr) {
    respondMonoError(x, cartErr, "load the cart");
    co_return;
  }
  // Must run before the JSON is built, because it changes the items that are about to be written.
  applyEffectiveLimitsToItems(items, cart.EffectiveLimits);
  x.json(200, availableItemsJSON(items, cart.ItemGroups));
}

// The answer is a bare JSON number, not an object. It is read from the client's family in the
// database, so this route makes no cart call.
boost::asio::awaitable<void> GetPointsAvailable_HTTP(http::Exchange& x) {
  foodbankClient::ClientPtr client = foodbankClient::GetClientFromRequest(x);
  if (!client) {
    x.status(401);
    co_return;
  }
  auto [family, err] = co_await getFamilyByID_DB(x.ctx, client->FamilyID);
  if (err) {
    log::printf("Error getting family by id. Error {}\n", err);
    x.status(500);
    co_return;
  }
  std::string body;
  platform::json::appendReal(body, family.PointsAvailable);
  x.json(200, std::move(body));
}

}  // namespace Cart
