// The one reader of request bodies and back-office records: its rules and its options, as a table.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "platform/json/read.hpp"

namespace {
using platform::json::Fields;
using platform::json::KeyMatch;

// A record of every scalar kind, read from `body`; its fields as text, or the error's text.
std::string readRecord(KeyMatch keys, std::string_view body) {
  int64_t status = -1;
  std::string name = "unset";
  bool on = false;
  double points = 0;
  Fields fields(keys);
  fields.field("status", status).field("name", name).field("on", on).field("points", points);
  if (platform::Error err = platform::json::readBody(body, fields)) return err.message();
  return fmt::format("{} {} {} {}", status, name, on, points);
}

constexpr std::string_view kUntouched = "-1 unset false 0";

TEST(JsonRead, RulesAndKeyMatching) {
  struct Case {
    KeyMatch keys;
    std::string body;
    std::string want;
  };
  constexpr auto exact = KeyMatch::exact;
  constexpr auto anyCase = KeyMatch::anyCase;
  const std::vector<Case> cases{
      {exact, R"({"status":2,"name":"a","on":true,"points":1.5})", "2 a true 1.5"},
      {exact, R"({"points":3,"status":-9223372036854775808})", "-9223372036854775808 unset false 3"},
      // unknown members are ignored, whatever they hold; null and absent read alike
      {exact, R"({"extra":[1,{"x":"\u00e9"}],"status":3})", "3 unset false 0"},
      {exact, R"({"status":null,"name":null,"on":null,"points":null})", std::string(kUntouched)},
      {exact, " null ", std::string(kUntouched)},
      {exact, "{}", std::string(kUntouched)},
      // a key given twice: the later member wins
      {exact, R"({"status":1,"status":2})", "2 unset false 0"},
      // letter case: another key under exact matching, the same field under anyCase
      {exact, R"({"Status":2,"NAME":"b"})", std::string(kUntouched)},
      {anyCase, R"({"Status":2,"NAME":"b"})", "2 b false 0"},
      {anyCase, R"({"status":1,"Status":2})", "2 unset false 0"},
      {anyCase, R"({"Status":1,"status":2,"STATUS":null})", "2 unset false 0"},
      // the wrong JSON type, a real or an out-of-range number for an integer
      {exact, R"({"status":"2"})", "json: status: cannot read string as an integer"},
      {exact, R"({"status":2.0})", "json: status: cannot read number as an integer"},
      {exact, R"({"status":1e2})", "json: status: cannot read number as an integer"},
      {exact, R"({"status":9223372036854775808})", "json: status: cannot read number as an integer"},
      {anyCase, R"({"ON":1})", "json: on: cannot read number as a boolean"},
      {exact, R"({"name":["a"]})", "json: name: cannot read array as a string"},
      {exact, R"({"points":"1"})", "json: points: cannot read string as a number"},
      // bodies that are no object, or no single JSON value
      {exact, "", "json: empty body"},
      {exact, " \r\n", "json: empty body"},
      {exact, "[]", "json: cannot read array as an object"},
      {exact, R"("x")", "json: cannot read string as an object"},
      {exact, "{} {}", "json: extra data"},
      {exact, R"({"status":1}x)", "json: extra data"},
  };
  for (const auto& c : cases) EXPECT_EQ(readRecord(c.keys, c.body), c.want) << c.body;

  // syntax: the parser's own words behind the prefix; invalid UTF-8 is refused here (only pass-through
  // readers take it)
  for (std::string body : {"{", R"({"a":})", R"({'a':1})", "{\"name\":\"\xff\"}"}) {
    std::string got = readRecord(KeyMatch::exact, body);
    EXPECT_TRUE(got.starts_with("json: ") && got != "json: empty body") << body << ": " << got;
  }
}

TEST(JsonRead, AnExactKeyWinsOverOneThatDiffersInCase) {
  int64_t lower = 0, upper = 0;
  Fields fields(KeyMatch::anyCase);
  fields.field("a", lower).field("A", upper);
  ASSERT_FALSE(fields.read(boost::json::parse(R"({"A":1})")));
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 1);
}

TEST(JsonRead, NestedFailuresNameTheirPlace) {
  // a record holding a list of records, read by setters of its own
  std::vector<int64_t> qtys;
  Fields outer;
  outer.field("items", Fields::Setter([&qtys](const boost::json::value& v) -> platform::Error {
                if (!v.is_array()) return platform::json::typeError(v, "a list");
                for (size_t i = 0; i < v.get_array().size(); ++i) {
                  int64_t qty = 0;
                  if (platform::Error err = Fields().field("qty", qty).read(v.get_array()[i]))
                    return platform::json::inElement(i, err);
                  qtys.push_back(qty);
                }
                return {};
              }));
  EXPECT_EQ(platform::json::readBody(R"({"items":[{"qty":1},{"qty":true}]})", outer).message(),
            "json: items[1].qty: cannot read bool as an integer");
  EXPECT_EQ(platform::json::readBody(R"({"items":{}})", outer).message(),
            "json: items: cannot read object as a list");
  EXPECT_EQ(
      platform::json::inMember("a", platform::json::inElement(2, platform::json::readError("odd"))).message(),
      "json: a[2]: odd");
}

}  // namespace
