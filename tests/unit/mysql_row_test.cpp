// Reading columns: typed getters, optional values for NULL, and the errors of impossible conversions.
#include <gtest/gtest.h>

#include <limits>

#include "platform/mysql/value.hpp"

namespace {
using namespace platform::mysql;
using platform::Error;

// Builds rows by hand, so column conversions are checked without a server. makeRow names the
// columns c0, c1 and so on and hands them to a Row with the values. The tests read the row either
// with get<T>(index), which returns a value and an error, or with scan, which writes all columns
// into the caller's variables in order. The last test goes the other way, from C++ values to
// Param.
Row makeRow(std::vector<Value> values) {
  auto columns = std::make_shared<std::vector<Column>>();
  for (size_t i = 0; i < values.size(); ++i) columns->push_back(Column{"c" + std::to_string(i)});
  // The loop above needs values.size(), so the move comes last.
  return Row(columns, std::move(values));
}

TEST(MysqlRow, ScanReadsColumnsInOrderWithNullsAsOptional) {
  Row row = makeRow({int64_t{7}, std::string("Ann"), std::monostate{}, 2.5, uint64_t{1}});
  int id = 0;
  std::string name;
  // Starts filled, so the check below proves that NULL clears the optional instead of leaving it
  // alone.
  std::optional<std::string> phone = "stale";
  double points = 0;
  bool alerts = false;
  ASSERT_FALSE(row.scan(id, name, phone, points, alerts));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, "Ann");
  EXPECT_EQ(phone, std::nullopt);
  EXPECT_EQ(points, 2.5);
  EXPECT_TRUE(alerts);

  int64_t a = 0, b = 0;
  // Two targets for five columns: the counts must match.
  EXPECT_TRUE(row.scan(a, b).is(errc::arguments));
}

TEST(MysqlRow, Conversions) {
  // The indexes below count these values from 0. Column 1 is 2^64 - 1, too large for int64_t;
  // column 7 is NULL; column 9 is a single byte of value 1, not the digit "1".
  Row row = makeRow({int64_t{-3}, uint64_t{std::numeric_limits<uint64_t>::max()}, std::string("42"),
                     std::string("12.50"), 3.0, 3.5, std::string("abc"), std::monostate{}, int64_t{2},
                     std::string("\x01", 1)});
  EXPECT_EQ(row.get<int64_t>(0).value, -3);
  EXPECT_EQ(row.get<double>(0).value, -3.0);
  EXPECT_EQ(row.get<std::string>(0).value, "-3");
  EXPECT_EQ(row.get<uint64_t>(1).value, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(row.get<int32_t>(2).value, 42);
  EXPECT_EQ(row.get<double>(3).value, 12.5);
  // A double reads as an integer when it has no fraction: 3.0 gives 3, while 3.5 in column 5 is
  // refused below.
  EXPECT_EQ(row.get<int64_t>(4).value, 3);
  EXPECT_EQ(row.get<std::optional<double>>(5).value, 3.5);
  // An optional takes NULL as a value; the same column read as a plain int64_t is an error.
  EXPECT_EQ(row.get<std::optional<int64_t>>(7).value, std::nullopt);
  EXPECT_TRUE(row.get<bool>(8).value);  // any integer but 0 is true
  EXPECT_TRUE(row.get<bool>(9).value);  // BIT(1)

  struct Bad {
    Error err;
    std::string says;
  };
  const Bad bad[] = {
      {row.get<uint64_t>(0).err, "value out of range"},
      {row.get<int64_t>(1).err, "value out of range"},
      {row.get<int8_t>(1).err, "out of range"},
      {row.get<int64_t>(3).err, "\"12.50\" is not an integer"},
      {row.get<int64_t>(5).err, "3.5 is not a whole number"},
      {row.get<double>(6).err, "\"abc\" is not a number"},
      {row.get<std::string>(7).err, "cannot read column 7 (\"c7\") as text: value is NULL"},
      {row.get<int64_t>(7).err, "value is NULL"},
      {row.get<bool>(6).err, "is not a boolean"},
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(b.err.is(errc::conversion)) << b.says << " / " << b.err.message();
    EXPECT_NE(b.err.message().find(b.says), std::string::npos) << b.err.message();
  }
}

TEST(MysqlRow, ParametersFromCxxValues) {
  EXPECT_EQ(param(std::nullopt).kind, Param::Kind::null);
  // An empty optional loses its type and becomes null; a filled one is unwrapped, as the next line
  // shows.
  EXPECT_EQ(param(std::optional<int>()).kind, Param::Kind::null);
  EXPECT_EQ(param(std::optional<int>(5)).i, 5);
  EXPECT_EQ(param(true).kind, Param::Kind::boolean);
  EXPECT_EQ(param(uint32_t{9}).kind, Param::Kind::uint64);
  EXPECT_EQ(param(-9L).kind, Param::Kind::int64);
  EXPECT_EQ(param(1.5f).d, 1.5);
  EXPECT_EQ(param("text").s, "text");
  // The length is given because the first byte is zero; without it the string would end up empty.
  Param bytes = param(Bytes(std::string("\0\xff", 2)));
  EXPECT_EQ(bytes.kind, Param::Kind::bytes);
  EXPECT_EQ(bytes.s.size(), 2u);
  const char* none = nullptr;
  EXPECT_EQ(param(none).kind, Param::Kind::null);
}

}  // namespace
