// The homepage of a client's food bank: mission statement, news updates (a Redis list the back office
// keeps), opening hours, contact details, and the logo (an S3 object named by the homepage row).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/value_to.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/http/exchange.hpp"
#include "platform/mysql/mysql.hpp"

namespace foodbankHomepage {

struct FoodbankNews {
  std::string Title;
  std::string Content;
  int64_t Timestamp = 0;
  int Visibility = 0;  // 1: hidden from clients
};

struct Availability {
  int DayOfWeek = 0;
  int OpenHour = 0;
  int OpenMinute = 0;
  int CloseHour = 0;
  int CloseMinute = 0;
};

struct ContactDetails {
  std::string Email;
  std::string Phone;
};

struct Homepage {
  int64_t FoodbankID = 0;
  std::string MissionStatement;
  std::vector<FoodbankNews> Updates;
  std::string ImagePath;  // the logo's object key; never sent to the browser
  std::vector<foodbankHomepage::Availability> Availability;
  foodbankHomepage::ContactDetails ContactDetails;

  std::string toJSON() const;
  // Fills Updates with the visible news of the food bank's list, in list order.
  boost::asio::awaitable<platform::Error> LoadUpdates(const platform::Context& ctx);
};

// The news list of a food bank.
std::string updatesKey(int64_t foodbankID);

// An opening-hours row: times are hour*100+minute, split by truncating division and its remainder.
Availability makeAvailability(int dayOfWeek, int openTime, int closeTime);
platform::Error processAvailabilityRow(const platform::mysql::Row& row, Availability& out);

// A list element: unknown keys ignored, absent keys empty, a wrong JSON type an error (thrown).
FoodbankNews tag_invoke(boost::json::value_to_tag<FoodbankNews>, const boost::json::value& v);

// Everything but Updates, from the read database.
boost::asio::awaitable<platform::Result<Homepage>> GetHomepage(const platform::Context& ctx,
                                                               int64_t foodbankID);

boost::asio::awaitable<void> GetFoodbankHomepage_HTTP(platform::http::Exchange& x);
boost::asio::awaitable<void> GetHomepageLogo_HTTP(platform::http::Exchange& x);

}  // namespace foodbankHomepage
