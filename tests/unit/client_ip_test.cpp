// The client address behind trusted proxies.
#include <gtest/gtest.h>

#include "platform/http/router.hpp"
#include "support/http.hpp"

namespace {
using platform::http::NetworkBlock;

// Checks which address a request reports as its client's, and the address parsing this rests on.
// The first test gives one router two trusted blocks, then serves a table of requests through it
// in process, each with its own peer and headers, and compares clientIP() with the expected text.
// The other tests take IP and NetworkBlock alone: how an address prints, which addresses a block
// contains and which strings are refused.
TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedPeers) {
  platform::http::Router router;
  router.setTrustedProxies(
      {*NetworkBlock::parseCIDR("172.31.0.0/16"), *NetworkBlock::parseCIDR("2001:db8::/32")});
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  };
  const std::vector<Case> cases{
      {"172.31.4.4", {{"X-Forwarded-For", "203.0.113.9, 172.31.9.9"}}, "203.0.113.9"},
      {"172.31.4.4", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}}, "203.0.113.9"},
      {"172.31.4.4",
       {{"X-Forwarded-For", "203.0.113.9, bogus"}, {"X-Real-IP", "203.0.113.7"}},
       "203.0.113.7"},
      {"172.31.4.4", {{"X-Forwarded-For", "172.31.1.1,172.31.2.2"}}, "172.31.1.1"},  // all trusted: the first
      // a line the client wrote, then the proxy's own: read as one list, in order
      {"172.31.4.4",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "203.0.113.9, 172.31.9.9"}},
       "203.0.113.9"},
      {"172.31.4.4", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "172.31.9.9"}}, "203.0.113.9"},
      {"172.31.4.4", {{"X-Real-IP", " 203.0.113.8 "}}, "203.0.113.8"},
      {"172.31.4.4", {}, "172.31.4.4"},
      {"172.31.4.4", {{"X-Forwarded-For", "junk"}}, "172.31.4.4"},
      {"198.51.100.20", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.7"}}, "198.51.100.20"},
      {"::ffff:172.31.4.4", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},  // IPv4-mapped peer
      {"2001:db8::1", {{"X-Forwarded-For", "2001:DB8:1::5"}}, "2001:DB8:1::5"},  // the first item, as written
      {"2001:db8::1", {{"X-Forwarded-For", "2600::1"}}, "2600::1"},
      {"2600:0:0::1", {}, "2600::1"},  // canonical text of the peer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto x = testsupport::serveInProcess(router, {"GET", "/", c.headers, "", c.peer});
    EXPECT_EQ(x->clientIP(), c.ip);
  }
}

TEST(ClientAddress, Text) {
  struct Case {
    const char *parsed, *text;
  };
  for (auto c : std::vector<Case>{{"0.0.0.0", "0.0.0.0"},
                                  {"255.255.255.255", "255.255.255.255"},
                                  {"10.0.100.9", "10.0.100.9"},
                                  {"1.20.3.40", "1.20.3.40"},
                                  {"::1", "::1"},
                                  {"2001:db8::7", "2001:db8::7"},
                                  {"::ffff:10.1.2.3", "10.1.2.3"}}) {
    auto ip = platform::http::IP::parse(c.parsed);
    ASSERT_TRUE(ip) << c.parsed;
    EXPECT_EQ(ip->toString(), c.text);
  }
}

TEST(NetworkBlocks, ParseAndContain) {
  // The host bits may be set: with /24 only 192.168.1 is compared, so .5 is inside although the
  // block was written with .77.
  auto block = NetworkBlock::parseCIDR("192.168.1.77/24");
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->contains(*platform::http::IP::parse("192.168.1.5")));
  EXPECT_FALSE(block->contains(*platform::http::IP::parse("192.168.2.5")));
  EXPECT_FALSE(block->contains(*platform::http::IP::parse("::1")));
  // Prefix lengths stop at 32 for IPv4 and 128 for IPv6, and a leading zero as in /08 is refused.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "localhost/8", "::/129", "10.0.0.0/08"})
    EXPECT_FALSE(NetworkBlock::parseCIDR(bad)) << bad;
  for (const char* bad : {"010.1.1.1", "1.2.3", "fe80::1%eth0", "", " 1.2.3.4"})
    EXPECT_FALSE(platform::http::IP::parse(bad)) << bad;
}

}  // namespace
