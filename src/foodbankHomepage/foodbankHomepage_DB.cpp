/*
 * Builds a homepage from two queries: one row that joins the homepage with its food bank's contact
 * details, then the opening-hours rows. The first failure returns its error with an empty
 * Homepage, so a half-filled one never reaches the caller. The news is left for LoadUpdates.
 */
#include <optional>

#include "database/database.hpp"
#include "foodbankHomepage/foodbankHomepage.hpp"

namespace foodbankHomepage {
namespace mysql = platform::mysql;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {
// The columns are read by position, so their order must match the scan in GetHomepage. A food bank
// without a homepage row gives no row.
constexpr std::string_view kHomepage =
    "SELECT hp.missionStatment, hp.imagePath, fb.email, fb.Phone FROM foodbankHomepage hp\n"
    "INNER JOIN foodbank fb ON hp.foodbankID = fb.id\n"
    "WHERE hp.foodbankID = ?";
// There is no ORDER BY, so callers cannot count on the days coming in order.
constexpr std::string_view kAvailability =
    "SELECT dayOfWeek, openTime, closeTime FROM foodbankAvailibility WHERE foodbankID = ?";
}  // namespace

Error processAvailabilityRow(const mysql::Row& row, Availability& out) {
  int day = 0, open = 0, close = 0;
  // Scans into locals first, so a failed scan leaves out untouched.
  if (Error err = row.scan(day, open, close)) return err;
  out = makeAvailability(day, open, close);
  return {};
}

boost::asio::awaitable<Result<Homepage>> GetHomepage(const Context& ctx, int64_t foodbankID) {
  using R = Result<Homepage>;
  auto [pool, poolErr] = database::GetDB(true);
  if (poolErr) co_return R{{}, poolErr};

  Homepage hp;
  hp.FoodbankID = foodbankID;
  {
    auto [row, err] = co_await pool.queryRow(ctx, kHomepage, foodbankID);
    if (err) co_return R{{}, err};
    // These three columns may be NULL, which becomes empty text below.
    std::optional<std::string> mission, image, phone;
    if (Error scanErr = row.scan(mission, image, hp.ContactDetails.Email, phone)) co_return R{{}, scanErr};
    hp.MissionStatement = mission.value_or("");
    hp.ImagePath = image.value_or("");
    hp.ContactDetails.Phone = phone.value_or("");
  }
  auto [rows, err] = co_await pool.query(ctx, kAvailability, foodbankID);
  if (err) co_return R{{}, err};
  hp.Availability.reserve(rows.size());
  for (const auto& row : rows) {
    Availability a;
    if (Error rowErr = processAvailabilityRow(row, a)) co_return R{{}, rowErr};
    hp.Availability.push_back(a);
  }
  co_return R{std::move(hp), {}};
}

}  // namespace foodbankHomepage
