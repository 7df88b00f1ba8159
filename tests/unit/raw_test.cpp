// Back-office answers handed on unchanged, and request bodies read member by member.
#include <gtest/gtest.h>

#include "appointments/appointments.hpp"
#include "monoclient/raw.hpp"

namespace {
using monoclient::Raw;

TEST(Raw, WritesEveryMemberAgainWithExactNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{}", "{}"},
      {" \n{ } ", "{}"},
      // integers past 64 bits and decimals past a double's precision keep their text
      {R"({"id": 123456789012345678901234567890, "cart": 9007199254740993})",
       R"({"id":123456789012345678901234567890,"cart":9007199254740993})"},
      {R"({"r": 0.1000000000000000055511151231257827, "e": 1E+2, "n": -0, "f": 1.50})",
       R"({"r":0.1000000000000000055511151231257827,"e":1E+2,"n":-0,"f":1.50})"},
      // nesting, with the service's string escaping applied inside
      {R"({"a": [1, {"b": "<x>", "c": [[], {}]}, null, true, false], "d": {"e": "\u00e9\n"}})",
       "{\"a\":[1,{\"b\":\"\\u003cx\\u003e\",\"c\":[[],{}]},null,true,false],\"d\":{\"e\":\"\xc3\xa9\\n\"}}"},
      // a key given twice keeps its first place and its last value; keys are escaped too
      {R"({"k": 1, "<": 2, "k": [3]})", R"({"k":[3],"\u003c":2})"},
      {"{\"bad\": \"\xff\"}", "{\"bad\":\"\xef\xbf\xbd\"}"},
      // keys that differ only in invalid UTF-8 are written alike, so they are the same key
      {"{\"a\xff\": 1, \"a\xfe\": 2, \"a\xef\xbf\xbd\": 3}", "{\"a\xef\xbf\xbd\":3}"},
  };
  for (const auto& [in, out] : cases) {
    auto [raw, err] = Raw::Parse(in);
    ASSERT_FALSE(err) << in << ": " << err.message();
    EXPECT_EQ(raw.toJSON(), out) << in;
  }
}

TEST(Raw, RefusesAnythingButOneObject) {
  for (std::string_view in : {"", "  ", "[]", "[{}]", "\"x\"", "12", "null", "true", "{", "{\"a\":}",
                              "{\"a\":1,}", "{} {}", "{}x", "{'a':1}"}) {
    EXPECT_TRUE(Raw::Parse(in).err) << in;
  }
}

TEST(Raw, SettingAMemberReplacesItInPlaceOrAppends) {
  auto [raw, err] = Raw::Parse(R"({"turnstile_site_key": "remote", "x": 1})");
  ASSERT_FALSE(err);
  Raw copy = raw;
  copy.setString("turnstile_site_key", "local&");
  copy.setString("new", "");
  EXPECT_EQ(copy.toJSON(), R"({"turnstile_site_key":"local\u0026","x":1,"new":""})");
  EXPECT_EQ(raw.toJSON(), R"({"turnstile_site_key":"remote","x":1})");
}

TEST(Raw, BodyMembersAreReadByTheSharedRules) {
  auto [raw, err] = Raw::Parse(
      R"({"s": "a\"b", "i": -42, "big": 9223372036854775808, "real": 1.0, "exp": 1e2, "b": true,
          "n": null, "si": "5", "bs": "true", "bad": ")"
      "\xff"
      R"("})");
  ASSERT_FALSE(err);
  std::string s = "unset", bad;
  int64_t i = 7;
  bool b = false;
  using platform::json::Fields;
  ASSERT_FALSE(raw.read(Fields().field("s", s).field("i", i).field("b", b).field("bad", bad)));
  EXPECT_EQ(s, "a\"b");
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(b);
  EXPECT_EQ(bad, "\xef\xbf\xbd");  // invalid UTF-8 is taken, as U+FFFD

  // absent or null: left as it was
  s = "kept";
  i = 3;
  ASSERT_FALSE(raw.read(Fields().field("absent", s).field("n", s).field("n", i)));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(i, 3);

  // another type, a real for an integer, or an integer out of range; the exact text does not help
  for (const char* key : {"big", "real", "exp", "si", "s"})
    EXPECT_TRUE(raw.read(Fields().field(key, i))) << key;
  EXPECT_EQ(raw.read(Fields().field("i", s)).message(), "json: i: cannot read number as a string");
  EXPECT_TRUE(raw.read(Fields().field("bs", b)));
  EXPECT_EQ(i, 3);

  // a body of null reads as the empty object; other bodies are refused in the shared words
  EXPECT_FALSE(Raw::ReadBody(" null ", Fields().field("s", s)));
  EXPECT_EQ(Raw::ReadBody("", Fields()).message(), "json: empty body");
  EXPECT_EQ(Raw::ReadBody("[1]", Fields()).message(), "json: cannot read array as an object");
  EXPECT_EQ(Raw::ReadBody("{} {}", Fields()).message(), "json: extra data");
}

TEST(Appointments, DecimalIDsAndScopeQueries) {
  using appointments::parseDecimalInt64;
  const std::vector<std::pair<std::string, std::optional<int64_t>>> ids{
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-3", std::nullopt},
      {"12x", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [in, want] : ids) EXPECT_EQ(parseDecimalInt64(in), want) << in;

  EXPECT_EQ(appointments::scopeQuery(7, 700), "?fbID=7&memberID=700");
  // keys in byte order, values escaped as a form would be
  EXPECT_EQ(appointments::scopeQuery(7, 700, {{"scope", "a b&c=d/é"}, {"date", ""}, {"kind", "~x_y.z-"}}),
            "?date=&fbID=7&kind=~x_y.z-&memberID=700&scope=a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
