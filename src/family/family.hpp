// Households ("families") and their members, as the back office keeps them in the shared database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/mysql/mysql.hpp"

namespace family {

struct Family;

struct Member {
  int ID = 0;
  std::string FirstName;
  int FamilyID = 0;
  bool EmailAlerts = false;
  std::string Email;
  std::shared_ptr<family::Family> Family;  // "Family", left out when none; never loaded here

  std::string toJSON() const;

  // Writes the first name, alert flag and email back; in the caller's transaction when one is given (then
  // the caller commits), else in one of its own.
  boost::asio::awaitable<platform::Error> UpdateInDB(const platform::Context& ctx,
                                                     const platform::mysql::Tx* tx = nullptr) const;
};

struct Family {
  int64_t ID = 0;
  double PointsAvailable = 0;
  double MonthlyPoints = 0;
  std::string Address;
  int Children = 0;
  int Infants = 0;
  int Adults = 0;
  int FBID = 0;
  std::string LastName;
  int FamilySize = 0;
  std::string OtherInfo;
  std::vector<std::shared_ptr<Member>> Members;
  int64_t LastPointRefresh = 0;  // Unix seconds; never in JSON
  int RefreshDay = 0;

  std::string toJSON() const;

  // Replaces Members with the household's member rows, in the order the database returns them. A failed
  // statement leaves Members as it was; a row that cannot be read ends the load with the members before it.
  boost::asio::awaitable<platform::Error> LoadMembers(const platform::Context& ctx);
};

// The household row (Members left empty); the database's no-rows error when there is none.
boost::asio::awaitable<platform::Result<Family>> GetFamilyByID_DB(const platform::Context& ctx, int64_t id);

}  // namespace family
