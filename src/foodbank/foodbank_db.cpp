/*
 * Loads one food bank by ID and returns the record beside any error from the pool, the query or
 * the scan.
 */
#include "database/database.hpp"
#include "foodbank/foodbank.hpp"

namespace foodbank {

boost::asio::awaitable<platform::Result<FoodBank>> GetFoodbankFromDBByID(const platform::Context& ctx,
                                                                         int id) {
  using R = platform::Result<FoodBank>;
  FoodBank fb;
  fb.ID = id;
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return R{std::move(fb), poolErr};
  auto [row, err] = co_await pool.queryRow(
      ctx,
      "SELECT Name, Address, City, PostalCode, Phone, email, lat, lng, active, countryID, provinceID, "
      "invoiceNinjaID, timezone FROM foodbank WHERE id = ?",
      id);
  if (err) co_return R{std::move(fb), err};
  // Matched to the SELECT by position; active comes before countryID and provinceID there, unlike
  // in the struct, so change both lists together.
  platform::Error scanErr =
      row.scan(fb.Name, fb.Address, fb.City, fb.PostalCode, fb.Phone, fb.Email, fb.Lat, fb.Lng, fb.Active,
               fb.CountryID, fb.ProvinceID, fb.InvoiceNinjaClientID, fb.TimeZone);
  co_return R{std::move(fb), scanErr};
}

}  // namespace foodbank
