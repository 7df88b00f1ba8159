// Online ordering: the cart records the back office answers with (and the browser receives), the cart
// routes, the list of items a household may order online with its limits, and the household's points.
// Carts live in the back office; items and households are read from the shared database.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "foodbankClient/foodbankClient.hpp"
#include "monoclient/monoclient.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"

namespace Cart {

// An RFC 3339 instant as the back office wrote it. Empty is the zero time, written as
// "0001-01-01T00:00:00Z". Read text is checked and kept in its canonical form (upper-case T, "Z" for a
// zero offset, no trailing zeros in the fraction), so it goes back out with the same meaning.
struct Time {
  std::string text;
  bool isZero() const { return text.empty(); }
  // The canonical form of an RFC 3339 text, or nothing when it is no valid RFC 3339 instant.
  static std::optional<Time> parse(std::string_view rfc3339);
};

struct Family;

struct Member {
  int64_t ID = 0;
  std::string FirstName;
  int64_t FamilyID = 0;
  bool EmailAlerts = false;
  std::string Email;
  std::shared_ptr<const ::Cart::Family> Family;  // left out when none
  std::string Username;
};

struct Family {
  int64_t ID = 0;
  double PointsAvailable = 0;
  double MonthlyPoints = 0;
  std::string Address;
  int64_t Children = 0;
  int64_t Infants = 0;
  int64_t Adults = 0;
  int64_t FBID = 0;
  std::string LastName;
  int64_t FamilySize = 0;
  std::string OtherInfo;
  std::vector<::Cart::Member> Members;
  int64_t LastPointRefresh = 0;  // Unix seconds; never read from or written to JSON
  int64_t RefreshDay = 0;
  bool SupportsOnlineOrders = false;
};

struct Item {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string Name;
  double PointValue = 0;
  int64_t CurrentInventory = 0;
  bool TrackInventory = false;
  std::optional<std::vector<std::string>> Barcodes;
  int64_t Limit = 0;
  bool HasLimit = false;
  double WeightKG = 0;
  bool IsDynamic = false;
  std::vector<int64_t> GroupIDs;
};

struct ItemInCart {
  int64_t ItemID = 0;
  std::optional<::Cart::Item> Item;
  int64_t Qty = 0;
  int64_t PointHistoryID = 0;
};

struct ItemGroup {
  int64_t ID = 0;
  std::string Name;
  bool HasLimit = false;
  int64_t Limit = 0;
  bool IsDynamic = false;
  std::string RuleSetName;
};

struct EffectiveLimit {
  int64_t Limit = 0;
  bool HasLimit = false;
  bool IsDynamic = false;
  std::string RuleSetName;
};

struct SpecialItemHistory {
  int64_t ItemID = 0;
  int64_t FamilyID = 0;
  int64_t UnixTime = 0;
  int64_t Qty = 0;
};

struct Cart {
  std::string CartGUID;
  int64_t MemberID = 0;
  std::optional<::Cart::Member> Member;
  std::optional<std::vector<ItemInCart>> Items;
  int64_t Bags = 0;
  std::optional<std::vector<::Cart::SpecialItemHistory>> SpecialItemHistory;
  std::optional<int64_t> VolunteerID;
  bool Submitted = false;
  Time Created;
  bool OnlineOrder = false;
  int64_t Status = 0;
  Time LastUpdated;
  std::optional<std::vector<ItemGroup>> ItemGroups;
  std::map<int64_t, EffectiveLimit> EffectiveLimits;

  // Whether the client may still change the cart: open (0), being edited (1) or reopened (6).
  bool CanClientEdit() const { return Status == 0 || Status == 1 || Status == 6; }
};

struct SubmitNewSlot {
  int64_t AppointmentTypeID = 0;
  std::string ScheduledAtUTC;
};

struct SubmitAppointmentInput {
  std::string Fulfillment;
  std::optional<int64_t> PickupAppointmentID;
  std::optional<SubmitNewSlot> NewSlot;
};

// --- JSON (cart.cpp). Decoding follows the lenient rules of the back office's answers: unknown keys are
// ignored, a key matches without regard to case when no key matches exactly, null leaves the zero value,
// and a value of the wrong kind fails the whole record.
platform::Error decode(const boost::json::value& v, Cart& out);
platform::Error decode(const boost::json::value& v, Item& out);
platform::Error decode(const boost::json::value& v, ItemInCart& out);
platform::Error decode(const boost::json::value& v, SubmitAppointmentInput& out);
// A list of cart lines; a null line stays none.
platform::Error decode(const boost::json::value& v,
                       std::optional<std::vector<std::optional<ItemInCart>>>& out);

std::string toJSON(const Cart& c);
std::string toJSON(const Item& i);
std::string toJSON(const Member& m);
std::string toJSON(const Family& f);
std::string toJSON(const SubmitAppointmentInput& s);
// The item list answer: {"items": [...], "groups": [...] or null}; the list is never null.
std::string availableItemsJSON(const std::vector<Item>& items,
                               const std::optional<std::vector<ItemGroup>>& groups);

// --- back office (mono_client.cpp)
// The back office's unavailability, the same value as monoclient::ErrUnavailable.
extern const platform::Error& ErrMonoUnavailable;
bool isMonoUnavailable(const platform::Error& err);

// "/internal/order/carts/<escaped guid><suffix>?fbID=..&memberID=..".
std::string monoCartPath(int64_t fbID, int64_t memberID, std::string_view cartGUID, std::string_view suffix);
std::string monoScopeBody(int64_t fbID, int64_t memberID);
std::string monoItemsBody(int64_t fbID, int64_t memberID,
                          const std::optional<std::vector<std::optional<ItemInCart>>>& items);
std::string monoSubmitBody(int64_t fbID, int64_t memberID,
                           const std::optional<SubmitAppointmentInput>& appointment);

using CartResult = platform::Result<Cart>;
boost::asio::awaitable<CartResult> MonoCreateCart(const platform::Context& ctx, int64_t fbID,
                                                  int64_t memberID);
boost::asio::awaitable<CartResult> MonoGetCart(const platform::Context& ctx, int64_t fbID, int64_t memberID,
                                               std::string cartGUID);
boost::asio::awaitable<CartResult> MonoUpdateCartItems(
    const platform::Context& ctx, int64_t fbID, int64_t memberID, std::string cartGUID,
    const std::optional<std::vector<std::optional<ItemInCart>>>& items);
boost::asio::awaitable<CartResult> MonoSubmitCart(const platform::Context& ctx, int64_t fbID,
                                                  int64_t memberID, std::string cartGUID,
                                                  const std::optional<SubmitAppointmentInput>& appointment);
boost::asio::awaitable<platform::Error> MonoDeleteCart(const platform::Context& ctx, int64_t fbID,
                                                       int64_t memberID, std::string cartGUID);

// --- database (cart_db.cpp), on the read pool
boost::asio::awaitable<platform::Result<std::vector<Item>>> getItemsAvailibleForClient_DB(
    const platform::Context& ctx, const foodbankClient::FoodbankClient& client);
boost::asio::awaitable<platform::Result<Family>> getFamilyByID_DB(const platform::Context& ctx,
                                                                  int64_t famID);
// The rows of the items statement folded into items: first appearance wins, groups are appended.
struct ItemRow {
  int64_t ID = 0;
  int64_t FbID = 0;
  std::string Name;
  double PointValue = 0;
  int64_t CurrentInventory = 0;
  double WeightKG = 0;
  std::optional<int32_t> MaxPerMonth;
  std::optional<int64_t> GroupID;
};
class ItemCollector {
 public:
  void add(ItemRow row);
  std::vector<Item> take() { return std::move(items_); }

 private:
  std::vector<Item> items_;
  std::map<int64_t, size_t> index_;
};

// --- handlers and their shared steps (cart_http.cpp)
struct Scope {
  int64_t fbID = 0;
  int64_t memberID = 0;
  bool ok = false;
};
// The signed-in client's food bank and member ID; replies 401 or 500 by itself when it cannot.
boost::asio::awaitable<Scope> cartScopeFromRequest(platform::http::Exchange& x);
// Ends the request for a failed back-office call made while trying to `action`.
void respondMonoError(platform::http::Exchange& x, const platform::Error& err, std::string_view action);
// As respondMonoError, but a refusal with a JSON object body is relayed byte for byte.
void respondMonoErrorVerbatim(platform::http::Exchange& x, const platform::Error& err,
                              std::string_view action);
// The member's active cart before a change; replies by itself (and gives none) when there is none to change.
boost::asio::awaitable<std::optional<Cart>> activeCartForWrite(platform::http::Exchange& x, int64_t fbID,
                                                               int64_t memberID);
// As activeCartForWrite, and the client may still change it: a locked cart is logged as an attempt to
// `verb` it and answered 423, with `lockedBody` as JSON when that is not empty.
boost::asio::awaitable<std::optional<Cart>> editableCart(platform::http::Exchange& x, const Scope& scope,
                                                         std::string verb, std::string lockedBody);
// The optional appointment choice of a checkout body; `ok` is false when it has replied 400.
struct AppointmentChoice {
  std::optional<SubmitAppointmentInput> appointment;
  bool ok = true;
};
AppointmentChoice submitAppointmentFromRequest(platform::http::Exchange& x);
// The back office's limits for this cart win over the database's, once it gives any.
void applyEffectiveLimitsToItems(std::vector<Item>& items, const std::map<int64_t, EffectiveLimit>& limits);

boost::asio::awaitable<void> CreateCart_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> GetActiveCart_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> UpdateCartItems_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> DeleteCart_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> CheckoutCart_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> GetAvailableItems_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> GetPointsAvailable_HTTP(platform::http::Exchange& x);

}  // namespace Cart
