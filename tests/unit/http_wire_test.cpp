// The server's own answer head against the general serializer's bytes.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/wire.hpp"

namespace {
namespace bhttp = boost::beast::http;
using platform::http::Response;

// Holds the server's hand-written answer head to the bytes Beast produces for the same response.
// serialized() runs Beast's serializer to its end and collects the output; the table test builds
// responses, writes each with appendHead plus its body, and expects identical text. plainAnswer
// decides which responses may take that short path, and a chunked one may not.
std::string serialized(Response res) {
  bhttp::response_serializer<bhttp::string_body> sr{res};
  std::string out;
  boost::beast::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      // The serializer moves on only past bytes reported as consumed; without this call the loop
      // would never end.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
    if (ec) return "error: " + ec.message();
  }
  return out;
}

TEST(AnswerHead, WithItsBodyMatchesTheGeneralSerializer) {
  struct Case {
    const char* name;
    Response res;
  };
  auto make = [](unsigned status, unsigned version, std::string body,
                 std::vector<std::pair<std::string, std::string>> fields) {
    Response res{static_cast<bhttp::status>(status), version};
    // insert() adds a field beside an earlier one of the same name, where set() would replace it
    // and lose the first Set-Cookie.
    for (auto& [k, v] : fields) res.insert(k, v);
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the line that fills it.
    res.prepare_payload();
    return res;
  };
  Response custom = make(200, 11, "x", {});
  custom.reason("Fine");
  std::vector<Case> cases{
      {"json", make(200, 11, R"({"a":1})", {{"Content-Type", "application/json"}, {"Date", "Tue"}})},
      {"empty 204", make(204, 11, "", {{"X-Request-Id", "r1"}})},
      {"HTTP/1.0 close", make(500, 10, "oops", {{"Connection", "close"}})},
      {"repeated fields keep their order",
       make(302, 11, "", {{"Set-Cookie", "a=1"}, {"Location", "/x"}, {"Set-Cookie", "b=2"}})},
      {"unknown status", make(299, 11, "?", {})},
      {"custom reason", custom},
      {"field with an empty value", make(200, 11, "b", {{"X-Empty", ""}})},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(platform::http::plainAnswer(c.res)) << c.name;
    std::string ours;
    platform::http::appendHead(ours, c.res);
    ours += c.res.body();
    EXPECT_EQ(ours, serialized(c.res)) << c.name;
  }
}

TEST(AnswerHead, ChunkedAnswersAreLeftToTheGeneralSerializer) {
  Response res{bhttp::status::ok, 11};
  res.chunked(true);
  EXPECT_FALSE(platform::http::plainAnswer(res));
}

}  // namespace
