/*
 * Turns stored news into structs and a filled homepage into the JSON sent to the client.
 * LoadUpdates reads the food bank's Redis list, whose elements are converted by tag_invoke with
 * the two field helpers, and toJSON writes out what has been gathered. FoodbankID must be set
 * before LoadUpdates runs, since it names the list.
 */
#include "foodbankHomepage/foodbankHomepage.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "platform/json/writer.hpp"
#include "redis/redis.hpp"

namespace foodbankHomepage {

namespace {

// A JSON null counts as an absent key; a number or any other non-string type throws.
std::string text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) throw std::invalid_argument(fmt::format("news field {} is not a string", key));
  return std::string(v->get_string());
}

// Boost.JSON holds integers as signed or unsigned, so both kinds are tried. std::in_range compares
// without wrapping: 3000000000 is refused for an int but accepted for an int64_t. A number written
// as 1.0 is a double and throws.
template <class T>
T integer(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64() && std::in_range<T>(v->get_int64())) return static_cast<T>(v->get_int64());
  if (v->is_uint64() && std::in_range<T>(v->get_uint64())) return static_cast<T>(v->get_uint64());
  throw std::invalid_argument(fmt::format("news field {} is not an integer in range", key));
}

}  // namespace

FoodbankNews tag_invoke(boost::json::value_to_tag<FoodbankNews>, const boost::json::value& v) {
  if (!v.is_object()) throw std::invalid_argument("news update is not a JSON object");
  const auto& o = v.get_object();
  return FoodbankNews{text(o, "title"), text(o, "content"), integer<int64_t>(o, "timestamp"),
                      integer<int>(o, "visibility")};
}

std::string updatesKey(int64_t foodbankID) {
  return fmt::format("foodbank:homepage:updates:{}", foodbankID);
}

// For example 930 gives hour 9, minute 30, and 1700 gives hour 17, minute 0.
Availability makeAvailability(int dayOfWeek, int openTime, int closeTime) {
  return Availability{dayOfWeek, openTime / 100, openTime % 100, closeTime / 100, closeTime % 100};
}

std::string Homepage::toJSON() const {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  if (FoodbankID != 0) w.field("foodbankID", FoodbankID);
  w.field("missionStatement", MissionStatement);
  w.key("updates").beginArray();
  for (const auto& u : Updates) {
    w.beginObject()
        .field("title", u.Title)
        .field("content", u.Content)
        .field("timestamp", u.Timestamp)
        .field("visibility", u.Visibility)
        .endObject();
  }
  w.endArray();
  w.key("availability").beginArray();
  for (const auto& a : Availability) {
    w.beginObject()
        .field("dayOfWeek", a.DayOfWeek)
        .field("openHour", a.OpenHour)
        .field("openMinute", a.OpenMinute)
        .field("closeHour", a.CloseHour)
        .field("closeMinute", a.CloseMinute)
        .endObject();
  }
  w.endArray();
  w.key("contactUs").beginObject().field("email", ContactDetails.Email).field("phone", ContactDetails.Phone);
  w.endObject();
  w.endObject();
  return out;
}

boost::asio::awaitable<platform::Error> Homepage::LoadUpdates(const platform::Context& ctx) {
  auto [news, err] = co_await redis::GetAllElementsInList<FoodbankNews>(ctx, updatesKey(FoodbankID));
  // A nil reply means the food bank has no list, which is treated as no news.
  if (redis::IsNil(err)) err = {};
  if (err) co_return err;
  // Cleared only after a successful read: an error leaves the old updates in place, and a repeated
  // call replaces them instead of adding to them.
  Updates.clear();
  for (auto& n : news) {
    // Only the value 1 hides an item. An absent visibility reads as 0, so that item is shown.
    if (n.Visibility != 1) Updates.push_back(std::move(n));
  }
  co_return platform::Error{};
}

}  // namespace foodbankHomepage
