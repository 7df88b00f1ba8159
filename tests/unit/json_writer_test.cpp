// The one JSON writer: escaping and numbers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "platform/json/writer.hpp"

namespace {

// The append functions add to the end of the string they are given, so starting from an empty one
// leaves exactly one value. The surrounding quotes are part of what comes back.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  platform::json::appendString(out, s);
  return out;
}

std::string real(double v) {
  std::string out;
  platform::json::appendReal(out, v);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8d\x9e", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8d\x9e\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // UTF-16 surrogate half
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsonQuoted(in), out);
}

TEST(JsonWriter, EscapesAtEveryPositionOfALongerText) {
  // Plain text is skipped a word at a time: a byte to escape must be found wherever it falls.
  const std::vector<std::pair<std::string, std::string>> bytes{
      {"\"", R"(\")"},          {"\\", R"(\\)"},          {"<", R"(\u003c)"},    {">", R"(\u003e)"},
      {"&", R"(\u0026)"},       {"\x01", R"(\u0001)"},    {"\x1f", R"(\u001f)"}, {"\n", R"(\n)"},
      {"\xff", "\xef\xbf\xbd"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},      {" ", " "},
  };
  for (const auto& [raw, escaped] : bytes) {
    // With a one-byte entry the text is 20 bytes long, so the byte visits each offset from 0 to
    // 19. That covers every place inside an 8-byte word, both sides of the boundaries at 8 and 16,
    // and the tail.
    for (size_t at = 0; at < 20; ++at) {
      std::string in = std::string(at, 'a') + raw + std::string(19 - at, 'b');
      EXPECT_EQ(jsonQuoted(in), "\"" + std::string(at, 'a') + escaped + std::string(19 - at, 'b') + "\"")
          << "byte " << raw << " at " << at;
    }
  }
}

TEST(JsonWriter, RealsInShortestFormWithExponentOnlyAtTheExtremes) {
  // The form changes between 1e-6 and 1e-7 at the small end and between 1e20 and 1e21 at the large
  // end. JSON has no NaN or infinity, so both become null.
  const std::vector<std::pair<double, std::string>> cases{
      {42, "42"},
      {12.5, "12.5"},
      {0.004, "0.004"},
      {1.0 / 60, "0.016666666666666666"},
      {-0.1, "-0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0, "0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(real(in), out) << out;
}

TEST(JsonWriter, StreamsContainersAndParsedValues) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject()
      .field("a", 1)
      .field("b", "x<y")
      .key("c")
      .beginArray()
      .integer(1)
      .boolean(true)
      .null()
      .endArray();
  // The largest unsigned 64-bit number must not pass through a signed integer or a double on its
  // way out. The keys z, y, x must keep their parsed order, not be sorted.
  w.key("d").value(boost::json::parse(R"({"z":1.5,"y":[18446744073709551615,-3],"x":{}})"));
  w.endObject();
  EXPECT_EQ(out,
            R"({"a":1,"b":"x\u003cy","c":[1,true,null],"d":{"z":1.5,"y":[18446744073709551615,-3],"x":{}}})");
}

}  // namespace
