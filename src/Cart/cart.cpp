// The cart records as JSON: read from the back office's answers and the browser's bodies, written to the
// browser and the back office.
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "Cart/cart.hpp"
#include "platform/json/writer.hpp"

namespace Cart {
namespace json = boost::json;
using platform::Error;
using platform::json::Writer;

// ---------------------------------------------------------------- times

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<Time> Time::parse(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  std::string out(s.substr(0, 19));
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    if (end == at + 1) return std::nullopt;
    std::string_view fraction = s.substr(at + 1, std::min<size_t>(end - at - 1, 9));  // nanoseconds at most
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty()) out.append(".").append(fraction);
    at = end;
  }
  std::string_view zone = s.substr(at);
  int zh = 0, zm = 0;
  if (zone == "Z") {
    out += 'Z';
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, zh) &&
             zone[3] == ':' && digits(zone, 4, 2, zm) && zh < 24 && zm < 60) {
    if (zh == 0 && zm == 0) {
      out += 'Z';
    } else {
      out.append(zone);
    }
  } else {
    return std::nullopt;
  }
  return Time{std::move(out)};
}

// ---------------------------------------------------------------- reading

namespace {

Error typeError(std::string_view want, const json::value& got) {
  std::string_view kind = json::to_string(got.kind());
  return Error::fromText(fmt::format("json: cannot read {} into {}", kind, want));
}

Error read(const json::value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return typeError("an integer", v);
}

Error read(const json::value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError("a number", v);
  out = v.to_number<double>();
  return {};
}

Error read(const json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError("a boolean", v);
  out = v.get_bool();
  return {};
}

Error read(const json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError("a string", v);
  out = std::string(v.get_string());
  return {};
}

Error read(const json::value& v, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError("a time", v);
  const json::string& text = v.get_string();
  auto t = Time::parse(std::string_view(text.data(), text.size()));
  if (!t) return Error::fromText(fmt::format("json: {} is no RFC 3339 time", platform::json::serialize(v)));
  out = std::move(*t);
  return {};
}

template <class T>
Error read(const json::value& v, std::optional<T>& out);
template <class T>
Error read(const json::value& v, std::vector<T>& out);
template <class T>
Error read(const json::value& v, std::shared_ptr<const T>& out);
Error read(const json::value& v, Member& out);
Error read(const json::value& v, Family& out);
Error read(const json::value& v, Item& out);
Error read(const json::value& v, ItemInCart& out);
Error read(const json::value& v, ItemGroup& out);
Error read(const json::value& v, EffectiveLimit& out);
Error read(const json::value& v, SpecialItemHistory& out);
Error read(const json::value& v, Cart& out);
Error read(const json::value& v, SubmitNewSlot& out);
Error read(const json::value& v, SubmitAppointmentInput& out);

// null is none; anything else is read into a fresh value.
template <class T>
Error read(const json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (Error err = read(v, value)) return err;
  out = std::move(value);
  return {};
}

template <class T>
Error read(const json::value& v, std::shared_ptr<const T>& out) {
  std::optional<T> value;
  if (Error err = read(v, value)) return err;
  out = value ? std::make_shared<const T>(std::move(*value)) : nullptr;
  return {};
}

// null is the empty list; a list is read element by element.
template <class T>
Error read(const json::value& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError("a list", v);
  out.reserve(v.get_array().size());
  for (const auto& element : v.get_array()) {
    T value{};
    if (Error err = read(element, value)) return err;
    out.push_back(std::move(value));
  }
  return {};
}

// An object into a record whose keys are `keys`: each member goes to the field of the same key, or of a
// key equal without regard to case; other members are ignored. `assign(i, value)` reads field i.
template <size_t N, class Assign>
Error readObject(const json::value& v, std::string_view record, const std::string_view (&keys)[N],
                 Assign&& assign) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(record, v);
  for (const auto& member : v.get_object()) {
    std::string_view name(member.key().data(), member.key().size());
    size_t field = N;
    for (size_t i = 0; i < N && field == N; ++i)
      if (keys[i] == name) field = i;
    for (size_t i = 0; i < N && field == N; ++i) {
      if (keys[i].size() != name.size()) continue;
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(keys[i][k])) ==
               std::tolower(static_cast<unsigned char>(name[k]));
      if (same) field = i;
    }
    if (field == N) continue;
    if (Error err = assign(field, member.value()))
      return Error::fromText(fmt::format("{}.{}: {}", record, keys[field], err.message()));
  }
  return {};
}

Error read(const json::value& v, Member& o) {
  static constexpr std::string_view keys[] = {"id",    "firstname", "familyID", "emailAlerts",
                                              "email", "Family",    "username"};
  return readObject(v, "Member", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.ID);
      case 1:
        return read(m, o.FirstName);
      case 2:
        return read(m, o.FamilyID);
      case 3:
        return read(m, o.EmailAlerts);
      case 4:
        return read(m, o.Email);
      case 5:
        return read(m, o.Family);
      default:
        return read(m, o.Username);
    }
  });
}

Error read(const json::value& v, Family& o) {
  static constexpr std::string_view keys[] = {
      "id",   "points",   "point_quota", "address",    "children", "infants",     "adults",
      "fbID", "lastName", "family_size", "other_info", "members",  "refresh_day", "online_orders_enabled"};
  return readObject(v, "Family", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.ID);
      case 1:
        return read(m, o.PointsAvailable);
      case 2:
        return read(m, o.MonthlyPoints);
      case 3:
        return read(m, o.Address);
      case 4:
        return read(m, o.Children);
      case 5:
        return read(m, o.Infants);
      case 6:
        return read(m, o.Adults);
      case 7:
        return read(m, o.FBID);
      case 8:
        return read(m, o.LastName);
      case 9:
        return read(m, o.FamilySize);
      case 10:
        return read(m, o.OtherInfo);
      case 11:
        return read(m, o.Members);
      case 12:
        return read(m, o.RefreshDay);
      default:
        return read(m, o.SupportsOnlineOrders);
    }
  });
}

Error read(const json::value& v, Item& o) {
  static constexpr std::string_view keys[] = {
      "id",       "fbID",  "name",      "point_value", "cur_inventory", "track_inventory",
      "barcodes", "limit", "has_limit", "weight_KG",   "is_dynamic",    "group_ids"};
  return readObject(v, "Item", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.ID);
      case 1:
        return read(m, o.FbID);
      case 2:
        return read(m, o.Name);
      case 3:
        return read(m, o.PointValue);
      case 4:
        return read(m, o.CurrentInventory);
      case 5:
        return read(m, o.TrackInventory);
      case 6:
        return read(m, o.Barcodes);
      case 7:
        return read(m, o.Limit);
      case 8:
        return read(m, o.HasLimit);
      case 9:
        return read(m, o.WeightKG);
      case 10:
        return read(m, o.IsDynamic);
      default:
        return read(m, o.GroupIDs);
    }
  });
}

Error read(const json::value& v, ItemInCart& o) {
  static constexpr std::string_view keys[] = {"itemID", "item", "qty", "point_history_id"};
  return readObject(v, "ItemInCart", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.ItemID);
      case 1:
        return read(m, o.Item);
      case 2:
        return read(m, o.Qty);
      default:
        return read(m, o.PointHistoryID);
    }
  });
}

Error read(const json::value& v, ItemGroup& o) {
  static constexpr std::string_view keys[] = {"id",    "name",       "has_limit",
                                              "limit", "is_dynamic", "rule_set_name"};
  return readObject(v, "ItemGroup", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.ID);
      case 1:
        return read(m, o.Name);
      case 2:
        return read(m, o.HasLimit);
      case 3:
        return read(m, o.Limit);
      case 4:
        return read(m, o.IsDynamic);
      default:
        return read(m, o.RuleSetName);
    }
  });
}

Error read(const json::value& v, EffectiveLimit& o) {
  static constexpr std::string_view keys[] = {"limit", "has_limit", "is_dynamic", "rule_set_name"};
  return readObject(v, "EffectiveLimit", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.Limit);
      case 1:
        return read(m, o.HasLimit);
      case 2:
        return read(m, o.IsDynamic);
      default:
        return read(m, o.RuleSetName);
    }
  });
}

Error read(const json::value& v, SpecialItemHistory& o) {
  static constexpr std::string_view keys[] = {"itemID", "familyID", "unixTime", "qty"};
  return readObject(v, "SpecialItemHistory", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.ItemID);
      case 1:
        return read(m, o.FamilyID);
      case 2:
        return read(m, o.UnixTime);
      default:
        return read(m, o.Qty);
    }
  });
}

// Keys are decimal item IDs; a null entry is an entry with the zero limit.
Error read(const json::value& v, std::map<int64_t, EffectiveLimit>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError("a map of item IDs", v);
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
      std::string quoted;
      platform::json::appendString(quoted, key);
      return Error::fromText(fmt::format("json: {} is no item ID", quoted));
    }
    EffectiveLimit limit;
    if (Error err = read(member.value(), limit)) return err;
    out[id] = std::move(limit);
  }
  return {};
}

Error read(const json::value& v, Cart& o) {
  static constexpr std::string_view keys[] = {
      "cartGUID",    "memberID",       "member",  "items",       "bags",   "SpecialItemHistory",
      "volunteerID", "submitted",      "created", "onlineOrder", "status", "lastUpdated",
      "itemGroups",  "effectiveLimits"};
  return readObject(v, "Cart", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.CartGUID);
      case 1:
        return read(m, o.MemberID);
      case 2:
        return read(m, o.Member);
      case 3:
        return read(m, o.Items);
      case 4:
        return read(m, o.Bags);
      case 5:
        return read(m, o.SpecialItemHistory);
      case 6:
        return read(m, o.VolunteerID);
      case 7:
        return read(m, o.Submitted);
      case 8:
        return read(m, o.Created);
      case 9:
        return read(m, o.OnlineOrder);
      case 10:
        return read(m, o.Status);
      case 11:
        return read(m, o.LastUpdated);
      case 12:
        return read(m, o.ItemGroups);
      default:
        return read(m, o.EffectiveLimits);
    }
  });
}

Error read(const json::value& v, SubmitNewSlot& o) {
  static constexpr std::string_view keys[] = {"appointment_type_id", "scheduled_at_utc"};
  return readObject(v, "SubmitNewSlot", keys, [&](size_t i, const json::value& m) -> Error {
    return i == 0 ? read(m, o.AppointmentTypeID) : read(m, o.ScheduledAtUTC);
  });
}

Error read(const json::value& v, SubmitAppointmentInput& o) {
  static constexpr std::string_view keys[] = {"fulfillment", "pickup_appointment_id", "new_slot"};
  return readObject(v, "SubmitAppointmentInput", keys, [&](size_t i, const json::value& m) -> Error {
    switch (i) {
      case 0:
        return read(m, o.Fulfillment);
      case 1:
        return read(m, o.PickupAppointmentID);
      default:
        return read(m, o.NewSlot);
    }
  });
}

// ---------------------------------------------------------------- writing

void write(Writer& w, const Time& t) {
  w.string(t.isZero() ? std::string_view("0001-01-01T00:00:00Z") : std::string_view(t.text));
}
void write(Writer& w, int64_t v) {
  w.integer(v);
}
void write(Writer& w, const std::string& v) {
  w.string(v);
}
void write(Writer& w, const Member& m);
void write(Writer& w, const Family& f);
void write(Writer& w, const Item& i);
void write(Writer& w, const ItemInCart& l);
void write(Writer& w, const ItemGroup& g);
void write(Writer& w, const EffectiveLimit& l);
void write(Writer& w, const SpecialItemHistory& h);

template <class T>
void writeList(Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& v : list) write(w, v);
  w.endArray();
}
// An absent list is null.
template <class T>
void writeList(Writer& w, const std::optional<std::vector<T>>& list) {
  if (list) {
    writeList(w, *list);
  } else {
    w.null();
  }
}

void write(Writer& w, const Member& m) {
  w.beginObject()
      .field("id", m.ID)
      .field("firstname", m.FirstName)
      .field("familyID", m.FamilyID)
      .field("emailAlerts", m.EmailAlerts)
      .field("email", m.Email);
  if (m.Family) {
    w.key("Family");
    write(w, *m.Family);
  }
  if (!m.Username.empty()) w.field("username", m.Username);
  w.endObject();
}

void write(Writer& w, const Family& f) {
  w.beginObject().field("id", f.ID).field("points", f.PointsAvailable);
  if (f.MonthlyPoints != 0) w.field("point_quota", f.MonthlyPoints);
  if (!f.Address.empty()) w.field("address", f.Address);
  if (f.Children != 0) w.field("children", f.Children);
  if (f.Infants != 0) w.field("infants", f.Infants);
  if (f.Adults != 0) w.field("adults", f.Adults);
  w.field("fbID", f.FBID).field("lastName", f.LastName).field("family_size", f.FamilySize);
  w.field("other_info", f.OtherInfo);
  if (!f.Members.empty()) {
    w.key("members");
    writeList(w, f.Members);
  }
  w.field("refresh_day", f.RefreshDay).field("online_orders_enabled", f.SupportsOnlineOrders);
  w.endObject();
}

void write(Writer& w, const Item& i) {
  w.beginObject()
      .field("id", i.ID)
      .field("fbID", i.FbID)
      .field("name", i.Name)
      .field("point_value", i.PointValue)
      .field("cur_inventory", i.CurrentInventory)
      .field("track_inventory", i.TrackInventory);
  w.key("barcodes");
  writeList(w, i.Barcodes);
  w.field("limit", i.Limit).field("has_limit", i.HasLimit).field("weight_KG", i.WeightKG);
  if (i.IsDynamic) w.field("is_dynamic", true);
  if (!i.GroupIDs.empty()) {
    w.key("group_ids");
    writeList(w, i.GroupIDs);
  }
  w.endObject();
}

void write(Writer& w, const ItemInCart& l) {
  w.beginObject().field("itemID", l.ItemID);
  if (l.Item) {
    w.key("item");
    write(w, *l.Item);
  }
  w.field("qty", l.Qty).field("point_history_id", l.PointHistoryID).endObject();
}

void write(Writer& w, const ItemGroup& g) {
  w.beginObject()
      .field("id", g.ID)
      .field("name", g.Name)
      .field("has_limit", g.HasLimit)
      .field("limit", g.Limit);
  if (g.IsDynamic) w.field("is_dynamic", true);
  if (!g.RuleSetName.empty()) w.field("rule_set_name", g.RuleSetName);
  w.endObject();
}

void write(Writer& w, const EffectiveLimit& l) {
  w.beginObject().field("limit", l.Limit).field("has_limit", l.HasLimit);
  if (l.IsDynamic) w.field("is_dynamic", true);
  if (!l.RuleSetName.empty()) w.field("rule_set_name", l.RuleSetName);
  w.endObject();
}

void write(Writer& w, const SpecialItemHistory& h) {
  w.beginObject()
      .field("itemID", h.ItemID)
      .field("familyID", h.FamilyID)
      .field("unixTime", h.UnixTime)
      .field("qty", h.Qty)
      .endObject();
}

void write(Writer& w, const Cart& c) {
  w.beginObject();
  if (!c.CartGUID.empty()) w.field("cartGUID", c.CartGUID);
  w.field("memberID", c.MemberID);
  if (c.Member) {
    w.key("member");
    write(w, *c.Member);
  }
  w.key("items");
  writeList(w, c.Items);
  w.field("bags", c.Bags);
  w.key("SpecialItemHistory");
  writeList(w, c.SpecialItemHistory);
  if (c.VolunteerID) w.field("volunteerID", *c.VolunteerID);
  if (c.Submitted) w.field("submitted", true);
  w.key("created");
  write(w, c.Created);
  w.field("onlineOrder", c.OnlineOrder).field("status", c.Status);
  w.key("lastUpdated");
  write(w, c.LastUpdated);
  if (c.ItemGroups && !c.ItemGroups->empty()) {
    w.key("itemGroups");
    writeList(w, *c.ItemGroups);
  }
  if (!c.EffectiveLimits.empty()) {
    w.key("effectiveLimits").beginObject();
    for (const auto& [id, limit] : c.EffectiveLimits) {
      w.key(std::to_string(id));
      write(w, limit);
    }
    w.endObject();
  }
  w.endObject();
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

}  // namespace

Error decode(const json::value& v, Cart& out) {
  return read(v, out);
}
Error decode(const json::value& v, Item& out) {
  return read(v, out);
}
Error decode(const json::value& v, ItemInCart& out) {
  return read(v, out);
}
Error decode(const json::value& v, SubmitAppointmentInput& out) {
  return read(v, out);
}
Error decode(const json::value& v, std::optional<std::vector<std::optional<ItemInCart>>>& out) {
  return read(v, out);
}

std::string toJSON(const Cart& c) {
  return encode(c);
}
std::string toJSON(const Item& i) {
  return encode(i);
}
std::string toJSON(const Member& m) {
  return encode(m);
}
std::string toJSON(const Family& f) {
  return encode(f);
}

std::string toJSON(const SubmitAppointmentInput& s) {
  std::string out;
  Writer w(out);
  w.beginObject();
  if (!s.Fulfillment.empty()) w.field("fulfillment", s.Fulfillment);
  if (s.PickupAppointmentID) w.field("pickup_appointment_id", *s.PickupAppointmentID);
  if (s.NewSlot) {
    w.key("new_slot")
        .beginObject()
        .field("appointment_type_id", s.NewSlot->AppointmentTypeID)
        .field("scheduled_at_utc", s.NewSlot->ScheduledAtUTC)
        .endObject();
  }
  w.endObject();
  return out;
}

std::string availableItemsJSON(const std::vector<Item>& items,
                               const std::optional<std::vector<ItemGroup>>& groups) {
  std::string out;
  Writer w(out);
  w.beginObject().key("items");
  writeList(w, items);
  w.key("groups");
  writeList(w, groups);
  w.endObject();
  return out;
}

}  // namespace Cart
