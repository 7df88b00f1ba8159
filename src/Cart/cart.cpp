// The cart records as JSON: read from the back office's answers and the browser's bodies, written to the
// browser and the back office.
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Cart/cart.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace Cart {
namespace json = boost::json;
using platform::Error;
using platform::json::Writer;

// ---------------------------------------------------------------- times

namespace {

// Reads exactly n digits starting at position at, so a one-digit month fails where two are asked
// for. It checks the length itself, and out is written only on success. For "2024-05" with at 5
// and n 2, v goes 0, 0, 5. Callers ask for four digits at most, so v cannot overflow.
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

// The month must be 1 to 12, since it indexes the table directly; Time::parse tests the month
// before it calls this. Century years are leap only when divisible by 400: February has 28 days in
// 1900 and 29 in 2000.
int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Works by fixed positions over the first 19 characters, then takes an optional fraction, and
// whatever remains must be exactly a zone. The offset is kept, not converted to UTC, so two texts
// for the same instant can differ and comparing them does not compare instants.
std::optional<Time> Time::parse(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test stands before the first direct index, s[4], so short text
  // fails instead of being read past its end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // The || chain stops at a bad month, which keeps daysIn within its table. A seconds value of 60
  // is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  std::string out(s.substr(0, 19));
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
    if (end == at + 1) return std::nullopt;
    // Further digits are cut off, not rounded. Trailing zeros go next: ".1200" becomes ".12", and
    // ".000" leaves nothing, so the dot is dropped too.
    std::string_view fraction = s.substr(at + 1, std::min<size_t>(end - at - 1, 9));  // nanoseconds at most
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty()) out.append(".").append(fraction);
    at = end;
  }
  // When the text ends here the zone is empty and matches neither form below, so a time without a
  // zone is refused. So is anything that follows a valid zone.
  std::string_view zone = s.substr(at);
  int zh = 0, zm = 0;
  if (zone == "Z") {
    out += 'Z';
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, zh) &&
             zone[3] == ':' && digits(zone, 4, 2, zm) && zh < 24 && zm < 60) {
    // Both "+00:00" and "-00:00" become "Z"; "+05:30" is appended as it came.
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

using platform::json::Fields;
using platform::json::read;  // the scalars

// The back office's records: keys match without regard to case when none matches exactly.
Fields record() {
  return Fields(platform::json::KeyMatch::anyCase);
}

// null returns before out is touched, so a fresh Time stays the zero time. Other text must pass
// Time::parse, and out changes only when it does.
Error read(const json::value& v, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return platform::json::typeError(v, "a time");
  const json::string& text = v.get_string();
  auto t = Time::parse(std::string_view(text.data(), text.size()));
  if (!t) return platform::json::readError(platform::json::serialize(v) + " is no RFC 3339 time");
  out = std::move(*t);
  return {};
}

// Declared ahead because the templates below call read for their element types, and the records
// nest in a circle: a Member can hold a Family, which holds Members.
template <class T>
Error read(const json::value& v, std::optional<T>& out);
template <class T>
Error read(const json::value& v, std::vector<T>& out);
template <class T>
Error read(const json::value& v, std::shared_ptr<const T>& out);
Error read(const json::value& v, std::map<int64_t, EffectiveLimit>& out);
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

// A field of any type this file reads.
template <class T>
Fields::Setter into(T& out) {
  // The setter holds a reference, so the target must outlive it. The record readers below build
  // their chain and run it in one expression, on fields of their own output parameter.
  return [&out](const json::value& v) { return read(v, out); };
}

// null is none; anything else is read into a fresh value.
template <class T>
Error read(const json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  // The value is moved in only after it was read whole, so a failure leaves out as it was.
  if (Error err = read(v, value)) return err;
  out = std::move(value);
  return {};
}

// Goes through the optional overload to share its null rule: null gives a null pointer, anything
// else a new object owned by the pointer.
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
  // Cleared first, so the result never mixes with earlier content. After a failure it holds the
  // elements read before the bad one.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return platform::json::typeError(v, "a list");
  out.reserve(v.get_array().size());
  for (const auto& element : v.get_array()) {
    T value{};
    // An element is appended only once it is read, so out.size() is the index of the failing one:
    // if the third element is bad, two are stored and the error names index 2.
    if (Error err = read(element, value)) return platform::json::inElement(out.size(), err);
    out.push_back(std::move(value));
  }
  return {};
}

Error read(const json::value& v, Member& o) {
  return record()
      .field("id", into(o.ID))
      .field("firstname", into(o.FirstName))
      .field("familyID", into(o.FamilyID))
      .field("emailAlerts", into(o.EmailAlerts))
      .field("email", into(o.Email))
      .field("Family", into(o.Family))
      .field("username", into(o.Username))
      .read(v);
}

// LastPointRefresh has no key here, so it keeps its earlier value. Members are read by the Member
// overload, which may come back here for a nested Family.
Error read(const json::value& v, Family& o) {
  return record()
      .field("id", into(o.ID))
      .field("points", into(o.PointsAvailable))
      .field("point_quota", into(o.MonthlyPoints))
      .field("address", into(o.Address))
      .field("children", into(o.Children))
      .field("infants", into(o.Infants))
      .field("adults", into(o.Adults))
      .field("fbID", into(o.FBID))
      .field("lastName", into(o.LastName))
      .field("family_size", into(o.FamilySize))
      .field("other_info", into(o.OtherInfo))
      .field("members", into(o.Members))
      .field("refresh_day", into(o.RefreshDay))
      .field("online_orders_enabled", into(o.SupportsOnlineOrders))
      .read(v);
}

// Barcodes is optional, so null stays distinct from an empty list; GroupIDs is a plain list, where
// null and [] both end up empty.
Error read(const json::value& v, Item& o) {
  return record()
      .field("id", into(o.ID))
      .field("fbID", into(o.FbID))
      .field("name", into(o.Name))
      .field("point_value", into(o.PointValue))
      .field("cur_inventory", into(o.CurrentInventory))
      .field("track_inventory", into(o.TrackInventory))
      .field("barcodes", into(o.Barcodes))
      .field("limit", into(o.Limit))
      .field("has_limit", into(o.HasLimit))
      .field("weight_KG", into(o.WeightKG))
      .field("is_dynamic", into(o.IsDynamic))
      .field("group_ids", into(o.GroupIDs))
      .read(v);
}

// A null item leaves Item none, while ItemID still tells which item the line is for.
Error read(const json::value& v, ItemInCart& o) {
  return record()
      .field("itemID", into(o.ItemID))
      .field("item", into(o.Item))
      .field("qty", into(o.Qty))
      .field("point_history_id", into(o.PointHistoryID))
      .read(v);
}

Error read(const json::value& v, ItemGroup& o) {
  return record()
      .field("id", into(o.ID))
      .field("name", into(o.Name))
      .field("has_limit", into(o.HasLimit))
      .field("limit", into(o.Limit))
      .field("is_dynamic", into(o.IsDynamic))
      .field("rule_set_name", into(o.RuleSetName))
      .read(v);
}

Error read(const json::value& v, EffectiveLimit& o) {
  return record()
      .field("limit", into(o.Limit))
      .field("has_limit", into(o.HasLimit))
      .field("is_dynamic", into(o.IsDynamic))
      .field("rule_set_name", into(o.RuleSetName))
      .read(v);
}

Error read(const json::value& v, SpecialItemHistory& o) {
  return record()
      .field("itemID", into(o.ItemID))
      .field("familyID", into(o.FamilyID))
      .field("unixTime", into(o.UnixTime))
      .field("qty", into(o.Qty))
      .read(v);
}

// Keys are decimal item IDs; a null entry is an entry with the zero limit.
Error read(const json::value& v, std::map<int64_t, EffectiveLimit>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return platform::json::typeError(v, "a map of item IDs");
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    int64_t id = 0;
    // The whole key must be consumed: "12" gives 12, while "12a" stops before the end and is
    // refused. A number too large for 64 bits sets ec, and a leading plus sign or space is not
    // accepted.
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
      std::string quoted;
      platform::json::appendString(quoted, key);
      return platform::json::readError(quoted + " is no item ID");
    }
    EffectiveLimit limit;
    if (Error err = read(member.value(), limit)) return platform::json::inMember(key, err);
    // Different spellings can give the same number, such as "7" and "07"; the later entry then
    // replaces the earlier one.
    out[id] = std::move(limit);
  }
  return {};
}

// The two timestamps go through the Time overload, so one malformed time fails the whole cart.
// Items, SpecialItemHistory and ItemGroups are optional lists and remember whether they were null
// or empty.
Error read(const json::value& v, Cart& o) {
  return record()
      .field("cartGUID", into(o.CartGUID))
      .field("memberID", into(o.MemberID))
      .field("member", into(o.Member))
      .field("items", into(o.Items))
      .field("bags", into(o.Bags))
      .field("SpecialItemHistory", into(o.SpecialItemHistory))
      .field("volunteerID", into(o.VolunteerID))
      .field("submitted", into(o.Submitted))
      .field("created", into(o.Created))
      .field("onlineOrder", into(o.OnlineOrder))
      .field("status", into(o.Status))
      .field("lastUpdated", into(o.LastUpdated))
      .field("itemGroups", into(o.ItemGroups))
      .field("effectiveLimits", into(o.EffectiveLimits))
      .read(v);
}

// The slot's time is taken as plain text and not checked as a Time.
Error read(const json::value& v, SubmitNewSlot& o) {
  return record()
      .field("appointment_type_id", into(o.AppointmentTypeID))
      .field("scheduled_at_utc", into(o.ScheduledAtUTC))
      .read(v);
}

Error read(const json::value& v, SubmitAppointmentInput& o) {
  return record()
      .field("fulfillment", into(o.Fulfillment))
      .field("pickup_appointment_id", into(o.PickupAppointmentID))
      .field("new_slot", into(o.NewSlot))
      .read(v);
}

// ---------------------------------------------------------------- writing

void write(Writer& w, const Time& t) {
  // Time::parse never gives an empty text, so empty means the time was not set. Other text is
  // written as it stands, without a further check.
  w.string(t.isZero() ? std::string_view("0001-01-01T00:00:00Z") : std::string_view(t.text));
}
// This overload and the string one below let writeList handle group IDs and barcodes in the same
// way as records.
void write(Writer& w, int64_t v) {
  w.integer(v);
}
void write(Writer& w, const std::string& v) {
  w.string(v);
}
// Declared ahead for writeList and because Member and Family write each other.
void write(Writer& w, const Member& m);
void write(Writer& w, const Family& f);
void write(Writer& w, const Item& i);
void write(Writer& w, const ItemInCart& l);
void write(Writer& w, const ItemGroup& g);
void write(Writer& w, const EffectiveLimit& l);
void write(Writer& w, const SpecialItemHistory& h);

// Writes each element with the overload for its type; an empty list gives [], not null.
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

// Family and username are left out when unset. The nesting through Family and its members follows
// the data and ends at a null Family or an empty member list.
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

// The quota, the address and the three head counts are left out when zero or empty; reading such
// an answer into a fresh Family gives the same values back. Points, family size and the rest are
// written even at zero.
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
  // The key is written even without barcodes, as null when there is no list and [] when it is
  // empty. group_ids below is instead left out when empty.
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

// The nested item appears only when the line carries one; a quantity of zero is still written.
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

// The item ID is not part of this object: the cart writer puts it in the key in front.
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

// The order of the calls is the order of the keys in the output. A key written with w.key must be
// followed by exactly one value before the next key.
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
  // Tests for presence, not for zero: a volunteer ID of 0 that was given is written as 0.
  if (c.VolunteerID) w.field("volunteerID", *c.VolunteerID);
  if (c.Submitted) w.field("submitted", true);
  w.key("created");
  write(w, c.Created);
  w.field("onlineOrder", c.OnlineOrder).field("status", c.Status);
  w.key("lastUpdated");
  write(w, c.LastUpdated);
  // No list and an empty list both drop the key, so an empty one comes back as none when read
  // again. The items list above keeps that difference as null and [].
  if (c.ItemGroups && !c.ItemGroups->empty()) {
    w.key("itemGroups");
    writeList(w, *c.ItemGroups);
  }
  if (!c.EffectiveLimits.empty()) {
    w.key("effectiveLimits").beginObject();
    // The map runs in ascending numeric order, so item 2 comes before item 10. Each ID becomes a
    // decimal string, the form the map reader above parses back.
    for (const auto& [id, limit] : c.EffectiveLimits) {
      w.key(std::to_string(id));
      write(w, limit);
    }
    w.endObject();
  }
  w.endObject();
}

// Needs a write overload for T declared above. The string stands before the writer because the
// writer fills it.
template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

}  // namespace

// Makes the file's own read overloads reachable from outside. Fields are filled in place, so pass
// a fresh Cart and do not use it after an error: it may be partly filled.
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
// Both levels of optional count: null gives no list at all, while [null, {"itemID": 5}] gives two
// entries, the first of them none, so positions are kept.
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

// Each part is left out when unset, so a default input gives {}. A pickup appointment ID of 0 that
// was set is still written.
std::string toJSON(const SubmitAppointmentInput& s) {
  std::string out;
  Writer w(out);
  w.beginObject();
  if (!s.Fulfillment.empty()) w.field("fulfillment", s.Fulfillment);
  if (s.PickupAppointmentID) w.field("pickup_appointment_id", *s.PickupAppointmentID);
  // Once there is a new slot, both of its keys are written, even when the type ID is 0 or the time
  // is empty.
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

// The types pick the overloads: items is a plain vector and gives [] when empty, while groups is
// optional and gives null when absent.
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
