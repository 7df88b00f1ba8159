/*
 * Renders a food bank as one JSON object, in which a missing phone becomes null while other unset
 * optional values lose their key.
 */
#include "foodbank/foodbank.hpp"

#include "platform/json/writer.hpp"

namespace foodbank {

std::string FoodBank::toJSON() const {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject().field("id", ID).field("name", Name).field("address", Address).field("city", City);
  if (CountryID != 0) w.field("country_id", CountryID);
  if (!Province.empty()) w.field("province", Province);
  if (ProvinceID != 0) w.field("province_id", ProvinceID);
  w.field("postalCode", PostalCode).key("phone");
  if (Phone)
    w.string(*Phone);
  else
    w.null();
  w.field("email", Email).field("lat", Lat).field("lng", Lng);
  // Tests presence, not the value: a stored false is still written as false.
  if (Active) w.field("active", *Active);
  if (!InvoiceNinjaClientID.empty()) w.field("invoice_ninja_id", InvoiceNinjaClientID);
  if (!TimeZone.empty()) w.field("time_zone", TimeZone);
  w.endObject();
  return out;
}

}  // namespace foodbank
