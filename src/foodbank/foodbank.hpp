// Food banks, as the back office keeps them in the shared database.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace foodbank {

struct FoodBank {
  int ID = 0;
  std::string Name;
  std::string Address;
  std::string City;
  int CountryID = 0;
  std::string Province;  // not loaded; always empty
  int ProvinceID = 0;
  std::string PostalCode;
  std::optional<std::string> Phone;  // "phone": null when none
  std::string Email;
  double Lat = 0;
  double Lng = 0;
  std::optional<bool> Active;  // "active": left out when none
  std::string InvoiceNinjaClientID;
  std::string TimeZone;  // an IANA time-zone name

  std::string toJSON() const;
};

// The food bank of that ID (ID taken from the request, the rest from the row); the database's no-rows error
// when there is none.
boost::asio::awaitable<platform::Result<FoodBank>> GetFoodbankFromDBByID(const platform::Context& ctx,
                                                                         int id);

}  // namespace foodbank
