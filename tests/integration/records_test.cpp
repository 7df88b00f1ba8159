// Household, member and food bank records against a real MariaDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio.hpp>

#include "database/database.hpp"
#include "family/family.hpp"
#include "foodbank/foodbank.hpp"
#include "source_root.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using platform::Context;

// Reads seeded rows through the foodbank and family code and compares the results with exact JSON,
// then writes a member and checks the table directly. One MariaDB server serves the whole suite,
// while the connection settings go into the environment before each test and are removed after it.
// Each database coroutine is driven to its end by the fixture's run(). The rows are inserted once
// and not restored between tests, so a test that writes affects those that run after it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db = new testsupport::MariaDbServer();
    db->sql(readFile(std::string(SOURCE_ROOT) + "/dev/db/schema.sql"));
    // The rows come in pairs, one well filled and one nearly empty, to show how NULL, zero and
    // empty text are read back. Member 101 starts with an empty email and alerts off; the
    // household test expects those values and the write test, declared last, changes them.
    db->sql(
        "INSERT INTO foodbank (id, Name, Address, City, PostalCode, email, invoiceNinjaID, timezone, Phone, "
        "lat, "
        "lng, active, countryID, provinceID) VALUES "
        "(1, 'North', '1 Main St', 'Halifax', 'B3H', 'n@example.org', 'inv-1', 'America/Halifax', '555', "
        "44.5, "
        "-63.25, 1, 2, 3),"
        "(2, 'South', '', '', '', '', '', '', NULL, 0, 0, NULL, 0, 0);"
        "INSERT INTO family (id, fbID, PointsAvailable, MonthlyPoints, Address, OtherInfo, LastName, "
        "Children, "
        "Infants, Adults, FamilySize, refreshDay, lastPointRefresh) VALUES "
        "(10, 1, 12.5, 0, '', 'gluten free', 'Lee', 2, 0, 1, 3, 5, 1700000000),"
        "(11, 2, 0, 40, '2 Elm', '', '', 0, 0, 0, 0, 1, 0);"
        "INSERT INTO members (id, FamilyID, FirstName, email, emailAlerts) VALUES "
        "(100, 10, 'Ann', 'ann@example.org', 2), (101, 10, 'Bo', '', 0);");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  // The URL needs the running server's port, so it is built here and not fixed in advance.
  void SetUp() override {
    ::setenv("VOLUNTEER_HOURS_DB_USER", "root", 1);
    ::setenv("VOLUNTEER_HOURS_DB_PASS", "root", 1);
    ::setenv("VOLUNTEER_HOURS_DB_URL", ("tcp(127.0.0.1:" + std::to_string(db->port()) + ")").c_str(), 1);
    ::setenv("VOLUNTEER_HOURS_DB_SCHEMA", "basquin", 1);
    database::internal::resetForTesting();
  }
  void TearDown() override {
    for (const char* v : {"VOLUNTEER_HOURS_DB_USER", "VOLUNTEER_HOURS_DB_PASS", "VOLUNTEER_HOURS_DB_URL",
                          "VOLUNTEER_HOURS_DB_SCHEMA"})
      ::unsetenv(v);
    database::internal::resetForTesting();
  }

  // Each call has its own io_context. io.run() returns once no work is left, by which time the
  // completion handler has filled `out`.
  template <class T>
  T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      // Thrown inside the handler, the exception leaves through io.run() and reaches the test, so
      // the empty `out` is not dereferenced.
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
  }

  static testsupport::MariaDbServer* db;
};
testsupport::MariaDbServer* RecordsTest::db = nullptr;

TEST_F(RecordsTest, FoodBankNullableColumnsAndJSON) {
  auto [full, err] = run(foodbank::GetFoodbankFromDBByID(Context::background(), 1));
  ASSERT_FALSE(err) << err.message();
  // The whole text is compared, so key order and left-out keys count as well as values.
  EXPECT_EQ(
      full.toJSON(),
      R"({"id":1,"name":"North","address":"1 Main St","city":"Halifax","country_id":2,"province_id":3,)"
      R"("postalCode":"B3H","phone":"555","email":"n@example.org","lat":44.5,"lng":-63.25,"active":true,)"
      R"("invoice_ninja_id":"inv-1","time_zone":"America/Halifax"})");

  auto [bare, bareErr] = run(foodbank::GetFoodbankFromDBByID(Context::background(), 2));
  ASSERT_FALSE(bareErr) << bareErr.message();
  EXPECT_FALSE(bare.Phone.has_value());
  EXPECT_FALSE(bare.Active.has_value());
  // A NULL phone is written as null, but a NULL active flag is left out, as are the zero country
  // and province and the empty invoice id and time zone. Empty address and zero coordinates stay.
  EXPECT_EQ(
      bare.toJSON(),
      R"({"id":2,"name":"South","address":"","city":"","postalCode":"","phone":null,"email":"","lat":0,"lng":0})");

  // No row has id 3: a missing record is reported as no_rows, not as an empty food bank.
  EXPECT_TRUE(
      run(foodbank::GetFoodbankFromDBByID(Context::background(), 3)).err.is(platform::mysql::errc::no_rows));
}

TEST_F(RecordsTest, HouseholdWithMembers) {
  auto [f, err] = run(family::GetFamilyByID_DB(Context::background(), 10));
  ASSERT_FALSE(err) << err.message();
  // Fetching a family does not fetch its members; that takes the separate LoadMembers call.
  EXPECT_TRUE(f.Members.empty());
  EXPECT_EQ(f.LastPointRefresh, 1700000000);
  ASSERT_FALSE(run(f.LoadMembers(Context::background())));
  ASSERT_EQ(f.Members.size(), 2u);
  EXPECT_TRUE(f.Members[0]->EmailAlerts);  // stored as 2
  // Zero infants, the zero monthly quota and the empty address are left out, and the last refresh
  // time does not appear although it was read.
  EXPECT_EQ(f.toJSON(),
            R"({"id":10,"points":12.5,"children":2,"adults":1,"fbID":1,"lastName":"Lee","family_size":3,)"
            R"("other_info":"gluten free","members":[)"
            R"({"id":100,"firstname":"Ann","familyID":10,"emailAlerts":true,"email":"ann@example.org"},)"
            R"({"id":101,"firstname":"Bo","familyID":10,"emailAlerts":false,"email":""}],"refresh_day":5})");
  // loading again replaces the list rather than adding to it
  ASSERT_FALSE(run(f.LoadMembers(Context::background())));
  EXPECT_EQ(f.Members.size(), 2u);

  auto [empty, emptyErr] = run(family::GetFamilyByID_DB(Context::background(), 11));
  ASSERT_FALSE(emptyErr);
  ASSERT_FALSE(run(empty.LoadMembers(Context::background())));
  EXPECT_TRUE(empty.Members.empty());
  // With no members the list is omitted instead of written as []. Zero points, zero family size
  // and the empty last name are still written, unlike the zero counts of children and adults.
  EXPECT_EQ(
      empty.toJSON(),
      R"({"id":11,"points":0,"point_quota":40,"address":"2 Elm","fbID":2,"lastName":"","family_size":0,)"
      R"("other_info":"","refresh_day":1})");

  EXPECT_TRUE(
      run(family::GetFamilyByID_DB(Context::background(), 99)).err.is(platform::mysql::errc::no_rows));
}

TEST_F(RecordsTest, MemberWritesWithAndWithoutTransaction) {
  // Filled by hand, not loaded; ID 101 matches a seeded row, so the effect can be compared with
  // known values.
  family::Member m;
  m.ID = 101;
  m.FirstName = "Bo";
  m.FamilyID = 10;
  m.EmailAlerts = true;
  m.Email = "bo@example.org";

  // in the caller's transaction: nothing is committed until the caller does
  auto [tx, txErr] = run(database::GetTx());
  ASSERT_FALSE(txErr);
  ASSERT_FALSE(run(m.UpdateInDB(Context::background(), &tx)));
  ASSERT_FALSE(run(tx.rollback(Context::background())));
  // After the rollback the seeded values are back: an empty email before the tab, then 0.
  EXPECT_EQ(db->sql("SELECT email, emailAlerts FROM members WHERE id = 101"), "\t0\n");

  // on its own: committed
  ASSERT_FALSE(run(m.UpdateInDB(Context::background())));
  // The same object, now passed without a transaction, changes the row, and the true flag is
  // stored as 1.
  EXPECT_EQ(db->sql("SELECT email, emailAlerts FROM members WHERE id = 101"), "bo@example.org\t1\n");
}

}  // namespace
