// The cart records as the back office sends them and the browser receives them: zero values, omissions,
// lenient reading, times, the bodies sent back, and the folding of item rows.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "Cart/cart.hpp"

namespace {
namespace json = boost::json;

// Decodes the text into a fresh cart and writes it out again. The text must be well-formed JSON,
// as json::parse throws otherwise. EXPECT is used because ASSERT needs a function that returns
// void; after a failed decode the output is still compared, and the test reports both.
std::string roundTrip(std::string_view in) {
  Cart::Cart cart;
  platform::Error err = Cart::decode(json::parse(in), cart);
  EXPECT_FALSE(err) << in << ": " << err.message();
  return Cart::toJSON(cart);
}

// What a cart looks like when nothing was set: these eight members are written even at their zero
// value, while others, such as cartGUID and member, are left out. The zero time is the first
// moment of year 1, and lists that were never given are null rather than [].
constexpr std::string_view kEmptyCart =
    R"({"memberID":0,"items":null,"bags":0,"SpecialItemHistory":null,"created":"0001-01-01T00:00:00Z",)"
    R"("onlineOrder":false,"status":0,"lastUpdated":"0001-01-01T00:00:00Z"})";

// Results are compared as exact text, so the order of members counts as well as their values. In
// the last case the limits arrive as 12, 3, 4 and leave as 3, 4, 12, which is order by number;
// order by text would put 12 first. A null limit becomes a zero one, and volunteerID 0 is written
// although null is left out. The fraction .120 is shortened to .12.
TEST(CartRecords, CartsAreWrittenWithTheirZeroValuesAndOmissions) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{}", std::string(kEmptyCart)},
      {"null", std::string(kEmptyCart)},
      // empty and null values of "left out when empty" members are left out; unknown members dropped
      {R"({"cartGUID":"","member":null,"volunteerID":null,"submitted":false,"itemGroups":[],"effectiveLimits":{},)"
       R"("items":null,"created":null,"extra":[1,2]})",
       std::string(kEmptyCart)},
      // an empty list stays a list; keys match without regard to case when none matches exactly
      {R"({"ITEMS":[],"specialitemhistory":[],"Status":6,"cartguid":"g"})",
       R"({"cartGUID":"g","memberID":0,"items":[],"bags":0,"SpecialItemHistory":[],)"
       R"("created":"0001-01-01T00:00:00Z","onlineOrder":false,"status":6,"lastUpdated":"0001-01-01T00:00:00Z"})"},
      // a later member for the same field wins
      {R"({"status":1,"Status":2})", R"({"memberID":0,"items":null,"bags":0,"SpecialItemHistory":null,)"
                                     R"("created":"0001-01-01T00:00:00Z","onlineOrder":false,"status":2,)"
                                     R"("lastUpdated":"0001-01-01T00:00:00Z"})"},
      // every member, in the record's order whatever the answer's order
      {R"({"effectiveLimits":{"12":{"limit":2,"has_limit":true},"3":{"limit":0,"is_dynamic":true,"rule_set_name":"r"},)"
       R"("4":null},"itemGroups":[{"id":5,"name":"Dry","limit":3,"has_limit":true,"is_dynamic":false,)"
       R"("rule_set_name":""}],"lastUpdated":"2024-05-01T10:00:00Z","status":3,"onlineOrder":true,)"
       R"("created":"2024-05-01T09:00:00.120Z","submitted":true,"volunteerID":0,)"
       R"("SpecialItemHistory":[{"qty":1,"unixTime":17145504000,"familyID":70,"itemID":3}],"bags":2,)"
       R"("items":[{"qty":2,"itemID":3,"point_history_id":7,"item":{"id":3,"name":"Oats","point_value":1.5,)"
       R"("barcodes":["01"],"group_ids":[5,5],"is_dynamic":true,"weight_KG":0.25}},{"itemID":4}],)"
       R"("member":{"username":"ada","Family":{"id":70,"points":12.5,"point_quota":0,"address":"",)"
       R"("children":2,"members":[{"id":1}],"online_orders_enabled":true},"id":700},)"
       R"("memberID":700,"cartGUID":"g-1"})",
       R"({"cartGUID":"g-1","memberID":700,"member":{"id":700,"firstname":"","familyID":0,"emailAlerts":false,)"
       R"("email":"","Family":{"id":70,"points":12.5,"children":2,"fbID":0,"lastName":"","family_size":0,)"
       R"("other_info":"","members":[{"id":1,"firstname":"","familyID":0,"emailAlerts":false,"email":""}],)"
       R"("refresh_day":0,"online_orders_enabled":true},"username":"ada"},)"
       R"("items":[{"itemID":3,"item":{"id":3,"fbID":0,"name":"Oats","point_value":1.5,"cur_inventory":0,)"
       R"("track_inventory":false,"barcodes":["01"],"limit":0,"has_limit":false,"weight_KG":0.25,)"
       R"("is_dynamic":true,"group_ids":[5,5]},"qty":2,"point_history_id":7},)"
       R"({"itemID":4,"qty":0,"point_history_id":0}],"bags":2,)"
       R"("SpecialItemHistory":[{"itemID":3,"familyID":70,"unixTime":17145504000,"qty":1}],"volunteerID":0,)"
       R"("submitted":true,"created":"2024-05-01T09:00:00.12Z","onlineOrder":true,"status":3,)"
       R"("lastUpdated":"2024-05-01T10:00:00Z","itemGroups":[{"id":5,"name":"Dry","has_limit":true,"limit":3}],)"
       R"("effectiveLimits":{"3":{"limit":0,"has_limit":false,"is_dynamic":true,"rule_set_name":"r"},)"
       R"("4":{"limit":0,"has_limit":false},"12":{"limit":2,"has_limit":true}}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(roundTrip(in), out) << in;
}

// Reading is lenient about names and missing members but not about kinds: a number in quotes, a
// fraction or a 1 for true is refused. 1e2 fails although it equals 100, because Boost.JSON parses
// an exponent form as a double. 9223372036854775808 is one more than a signed 64-bit integer
// holds.
TEST(CartRecords, AValueOfTheWrongKindFailsTheWholeCart) {
  const std::vector<std::string> cases{
      "[]",
      R"({"status":"2"})",
      R"({"status":2.5})",
      R"({"status":1e2})",
      R"({"memberID":9223372036854775808})",
      R"({"submitted":1})",
      R"({"cartGUID":7})",
      R"({"items":{}})",
      R"({"items":[{"qty":true}]})",
      R"({"items":[{"item":{"point_value":"1"}}]})",
      R"({"created":"2024-05-01"})",
      R"({"created":1714550400})",
      R"({"effectiveLimits":{"x":{}}})",
      R"({"effectiveLimits":{"":{}}})",
      R"({"effectiveLimits":[]})",
      R"({"member":{"Family":{"members":[{"id":"1"}]}}})",
  };
  for (const auto& in : cases) {
    // A new cart for each input keeps values read by an earlier, partly decoded case out of this
    // one.
    Cart::Cart cart;
    EXPECT_TRUE(Cart::decode(json::parse(in), cart)) << in;
  }

  // the failure names the member it is about, however deep
  const std::vector<std::pair<std::string, std::string>> said{
      {R"({"items":[{"qty":1},{"QTY":true}]})", "json: items[1].qty: cannot read bool as an integer"},
      {R"({"member":{"Family":{"members":[{"id":"1"}]}}})",
       "json: member.Family.members[0].id: cannot read string as an integer"},
      {R"({"effectiveLimits":{"x":{}}})", R"(json: effectiveLimits: "x" is no item ID)"},
      {R"({"effectiveLimits":{"3":{"limit":true}}})",
       "json: effectiveLimits.3.limit: cannot read bool as an integer"},
      {R"({"created":"2024-05-01"})", R"(json: created: "2024-05-01" is no RFC 3339 time)"},
      {"[]", "json: cannot read array as an object"},
  };
  // The path uses the record's own spelling, so "QTY" in the input is reported as qty. List
  // positions count from 0, which makes the second item items[1], and map keys are joined with a
  // dot, as in effectiveLimits.3.limit. A failure at the top level has no path at all.
  for (const auto& [in, text] : said) {
    Cart::Cart cart;
    EXPECT_EQ(Cart::decode(json::parse(in), cart).message(), text) << in;
  }
}

// A zero offset, +00:00 or -00:00, is written as Z, while +05:30 and -08:00 stay as they are and
// aren't converted to UTC. Zeros at the end of a fraction go, and so does a tenth digit. February
// 29 passes in 2024 and fails in 2023. Lower-case letters, hour 24, a missing offset, an offset
// without its colon and a point without digits are all refused.
TEST(CartRecords, TimesKeepTheirMeaning) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234567891+05:30", "2024-05-01T10:00:00.123456789+05:30"},
      {"2024-02-29T23:59:59-08:00", "2024-02-29T23:59:59-08:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T10:00:00Z", std::nullopt},
      {"2024-05-01t10:00:00z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00+0530", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    auto t = Cart::Time::parse(in);
    // A refused time is turned into nullopt so that one comparison covers both accepted and
    // refused inputs.
    EXPECT_EQ(t ? std::optional<std::string>(t->text) : std::nullopt, out) << in;
  }
}

TEST(CartRecords, CheckoutChoicesAndTheBodiesSentToTheBackOffice) {
  // The cart ID has to stay a single path segment, so slash, space, question mark, hash and
  // percent are escaped. The dots of ".." are escaped too, since a plain ".." would mean the
  // parent folder. The last argument is a suffix that follows the ID as it stands, before the
  // query.
  EXPECT_EQ(Cart::monoScopeBody(7, 700), R"({"fbID":7,"memberID":700})");
  EXPECT_EQ(Cart::monoCartPath(7, 700, "3f2a-9c", ""), "/internal/order/carts/3f2a-9c?fbID=7&memberID=700");
  EXPECT_EQ(Cart::monoCartPath(7, 700, "a/b c?d#e%", ""),
            "/internal/order/carts/a%2Fb%20c%3Fd%23e%25?fbID=7&memberID=700");
  EXPECT_EQ(Cart::monoCartPath(7, 700, "..", "/x"), "/internal/order/carts/%2E%2E/x?fbID=7&memberID=700");

  // The outer optional tells a missing list from a given one, the inner one marks null entries. A
  // missing list is sent as []. Of the three entries decoded below two are sent: the null is
  // dropped, the nested item isn't passed on, and the entry without an itemID gets 0.
  std::optional<std::vector<std::optional<Cart::ItemInCart>>> lines;
  EXPECT_EQ(Cart::monoItemsBody(7, 700, lines), R"({"fbID":7,"memberID":700,"items":[]})");
  ASSERT_FALSE(Cart::decode(json::parse(R"([{"itemID":3,"qty":2,"item":{"id":3}},null,{"qty":1}])"), lines));
  EXPECT_EQ(Cart::monoItemsBody(7, 700, lines),
            R"({"fbID":7,"memberID":700,"items":[{"itemID":3,"qty":2},{"itemID":0,"qty":1}]})");

  // Choices are passed on when present, even at 0, and left out when absent or null. Within
  // new_slot, though, a missing appointment_type_id is written as 0. Leaving out the whole input
  // gives the same body as an empty object.
  const std::vector<std::pair<std::string, std::string>> choices{
      {R"({})", R"({"fbID":7,"memberID":700})"},
      {R"({"fulfillment":"delivery","extra":1})", R"({"fbID":7,"memberID":700,"fulfillment":"delivery"})"},
      {R"({"pickup_appointment_id":0})", R"({"fbID":7,"memberID":700,"pickup_appointment_id":0})"},
      {R"({"new_slot":{"scheduled_at_utc":"2024-05-01T09:30:00Z"},"pickup_appointment_id":null})",
       R"({"fbID":7,"memberID":700,"new_slot":{"appointment_type_id":0,"scheduled_at_utc":"2024-05-01T09:30:00Z"}})"},
  };
  for (const auto& [in, out] : choices) {
    Cart::SubmitAppointmentInput input;
    ASSERT_FALSE(Cart::decode(json::parse(in), input)) << in;
    EXPECT_EQ(Cart::monoSubmitBody(7, 700, input), out) << in;
  }
  EXPECT_EQ(Cart::monoSubmitBody(7, 700, std::nullopt), R"({"fbID":7,"memberID":700})");
}

TEST(CartRecords, ItemRowsFoldIntoItemsInOrderOfFirstAppearance) {
  Cart::ItemCollector collector;
  // Builds one row as a query joining items with their groups would give it: an item in two groups
  // takes two rows that differ in the group.
  auto row = [](int64_t id, std::optional<int32_t> max, std::optional<int64_t> group) {
    Cart::ItemRow r;
    r.ID = id;
    r.FbID = 7;
    r.Name = "item " + std::to_string(id);
    r.PointValue = 2.5;
    r.MaxPerMonth = max;
    r.GroupID = group;
    return r;
  };
  collector.add(row(9, std::nullopt, std::nullopt));
  collector.add(row(4, 4, 71));
  collector.add(row(9, 3, 72));  // a later row adds its group, never its limit
  collector.add(row(4, 5, 72));
  collector.add(row(4, 4, 71));  // a second special-item row repeats the groups
  collector.add(row(4, 5, 72));
  collector.add(row(5, 0, std::nullopt));
  // The rows came in the order 9, 4, 9, 4, 4, 4, 5, so three items are expected, in the order 9,
  // 4, 5.
  std::vector<Cart::Item> items = collector.take();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Cart::toJSON(items[0]),
            R"({"id":9,"fbID":7,"name":"item 9","point_value":2.5,"cur_inventory":0,"track_inventory":false,)"
            R"("barcodes":null,"limit":0,"has_limit":false,"weight_KG":0,"group_ids":[72]})");
  EXPECT_EQ(items[1].ID, 4);
  // Repeated groups are kept, not merged, so four rows give four entries. The limit stays at the
  // first row's 4, although two later rows say 5.
  EXPECT_EQ(items[1].GroupIDs, (std::vector<int64_t>{71, 72, 71, 72}));
  EXPECT_TRUE(items[1].HasLimit);
  EXPECT_EQ(items[1].Limit, 4);
  EXPECT_TRUE(items[2].HasLimit);  // a limit of 0 is still a limit
  EXPECT_EQ(items[2].Limit, 0);
  EXPECT_EQ(Cart::availableItemsJSON({}, std::nullopt), R"({"items":[],"groups":null})");
}

// An empty map leaves the items as they are. As soon as it has one entry it decides for all items:
// item 1 isn't in it and so loses its limit of 4, while item 2 takes on the limit 3 and the
// dynamic flag.
TEST(CartRecords, EffectiveLimitsReplaceTheDatabasesOnceThereAreAny) {
  std::vector<Cart::Item> items(2);
  items[0].ID = 1;
  items[0].HasLimit = true;
  items[0].Limit = 4;
  items[1].ID = 2;
  Cart::applyEffectiveLimitsToItems(items, {});
  EXPECT_TRUE(items[0].HasLimit);
  EXPECT_EQ(items[0].Limit, 4);
  Cart::applyEffectiveLimitsToItems(items, {{2, {.Limit = 3, .HasLimit = true, .IsDynamic = true}}});
  EXPECT_FALSE(items[0].HasLimit);
  EXPECT_EQ(items[0].Limit, 0);
  EXPECT_TRUE(items[1].HasLimit && items[1].IsDynamic);
  EXPECT_EQ(items[1].Limit, 3);

  Cart::Cart cart;
  std::vector<int64_t> editable;
  // The range goes past both ends of the editable values and through the gap between 1 and 6, so a
  // check that is too wide would show up in the list.
  for (int64_t status = -1; status <= 8; ++status) {
    cart.Status = status;
    if (cart.CanClientEdit()) editable.push_back(status);
  }
  EXPECT_EQ(editable, (std::vector<int64_t>{0, 1, 6}));
}

}  // namespace
