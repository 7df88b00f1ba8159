// The homepage record: opening hours split from hour*100+minute, news elements decoded, and the JSON a
// browser gets.
#include <gtest/gtest.h>

#include "foodbankHomepage/foodbankHomepage.hpp"
#include "redis/redis.hpp"

namespace fh = foodbankHomepage;

namespace {

// Pins how homepage data is converted on its way in and out. makeAvailability splits packed times
// into hours and minutes, redis::detail::decode turns a stored JSON element into a FoodbankNews or
// an error, and Homepage::toJSON writes the record as one exact string, so key order and escaping
// count too.
TEST(HomepageAvailability, SplitByTruncatingDivision) {
  struct Case {
    int open, close;
    int openHour, openMinute, closeHour, closeMinute;
  };
  // 930 / 100 gives hour 9 and 930 % 100 gives minute 30; 2460 likewise becomes 24 and 60, as
  // nothing checks the range.
  const Case cases[] = {
      {930, 1700, 9, 30, 17, 0},
      {0, 59, 0, 0, 0, 59},
      {2460, 2400, 24, 60, 24, 0},  // out of range, passed through without complaint
      {-930, 5, -9, -30, 0, 5},     // truncation toward zero keeps the sign on both parts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    auto a = fh::makeAvailability(3, c.open, c.close);
    EXPECT_EQ(a.DayOfWeek, 3);
    EXPECT_EQ((std::array{a.OpenHour, a.OpenMinute, a.CloseHour, a.CloseMinute}),
              (std::array{c.openHour, c.openMinute, c.closeHour, c.closeMinute}));
  }
}

TEST(HomepageNews, ElementsDecodeOrFail) {
  auto ok = redis::detail::decode<fh::FoodbankNews>(
      R"({"title":"Open late","content":"Till 8","timestamp":1734200000000,"visibility":2,"extra":true})");
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value.Title, "Open late");
  EXPECT_EQ(ok.value.Content, "Till 8");
  EXPECT_EQ(ok.value.Timestamp, 1734200000000);
  EXPECT_EQ(ok.value.Visibility, 2);

  // A member that is absent is no error: the field is left at zero.
  auto partial = redis::detail::decode<fh::FoodbankNews>(R"({"title":"t"})");
  ASSERT_FALSE(partial.err);
  EXPECT_EQ(partial.value.Visibility, 0);

  // Valid JSON can still fail: a wrong type, a fraction for an integer, or 18446744073709551615,
  // which is 2^64 - 1 and too large for a signed 64-bit timestamp.
  for (const char* bad : {"not json", "[1,2]", R"({"title":5})", R"({"timestamp":"yesterday"})",
                          R"({"visibility":1.5})", R"({"timestamp":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(redis::detail::decode<fh::FoodbankNews>(bad).err);
  }
}

TEST(HomepageJSON, KeysInOrderImagePathNeverWritten) {
  fh::Homepage hp;
  hp.FoodbankID = 7;
  hp.MissionStatement = "Feed <all>";
  hp.ImagePath = "logos/7.png";
  hp.Updates.push_back({"T", "C", 42, 0});
  hp.Availability.push_back(fh::makeAvailability(1, 930, 1700));
  hp.ContactDetails = {"fb@example.org", ""};
  EXPECT_EQ(
      hp.toJSON(),
      R"({"foodbankID":7,"missionStatement":"Feed \u003call\u003e","updates":[{"title":"T","content":"C",)"
      R"("timestamp":42,"visibility":0}],"availability":[{"dayOfWeek":1,"openHour":9,"openMinute":30,)"
      R"("closeHour":17,"closeMinute":0}],"contactUs":{"email":"fb@example.org","phone":""}})");

  // Without an ID the foodbankID key is left out altogether, while empty lists are still written
  // as [] and empty strings as "".
  fh::Homepage empty;
  EXPECT_EQ(empty.toJSON(),
            R"({"missionStatement":"","updates":[],"availability":[],"contactUs":{"email":"","phone":""}})");
}

}  // namespace
