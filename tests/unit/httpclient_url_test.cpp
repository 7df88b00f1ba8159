// Reading the target of an outgoing request from its URL.
#include <gtest/gtest.h>

#include "platform/httpclient/client.hpp"
#include "platform/httpclient/url.hpp"

namespace {
using platform::httpclient::parseTarget;
using platform::httpclient::redactURL;

// Covers how an outgoing request's URL is split into what a connection needs, and which URLs are
// refused. parseTarget returns a target and an error together, so each test looks at the error
// before it relies on the fields. Good URLs are compared field by field, bad ones by error code,
// and a run of URLs on one origin checks that each still gets its own path. redactURL is tested
// for hiding passwords, as are the parser's error messages.
TEST(HttpClientUrl, TargetsOfWellFormedUrls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, hostHeader, path, key;
    bool address;
  };
  for (const auto& c : std::vector<Case>{
           {"http://Example.COM/internal/order/carts", false, "example.com", "80", "Example.COM",
            "/internal/order/carts", "http://example.com:80", false},
           {"https://api.test:8443", true, "api.test", "8443", "api.test:8443", "/", "https://api.test:8443",
            false},
           {"http://127.0.0.1:9000/p/a%20b?fbID=1&memberID=2", false, "127.0.0.1", "9000", "127.0.0.1:9000",
            "/p/a%20b?fbID=1&memberID=2", "http://127.0.0.1:9000", true},
           {"https://[::1]/x", true, "::1", "443", "[::1]", "/x", "https://::1:443", true},
           {"http://h:/x#frag", false, "h", "80", "h", "/x", "http://h:80", false},
       }) {
    auto [t, err] = parseTarget(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.message();
    EXPECT_EQ(t.tls, c.tls) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t.requestPath, c.path) << c.url;
    EXPECT_EQ(t.poolKey, c.key) << c.url;
    EXPECT_EQ(t.hostIsAddress, c.address) << c.url;
  }
}

TEST(HttpClientUrl, UrlsThatCannotBeUsed) {
  using platform::httpclient::error;
  // Ports end at 65535, so 99999 is refused. Percent-escapes in a host are judged by what they
  // decode to: a space, a NUL or a line break makes the URL invalid.
  for (auto [url, code] : std::vector<std::pair<std::string, error>>{
           {"", error::invalid_url},
           {"not a url", error::invalid_url},
           {"http://bad host/", error::invalid_url},
           {"http://h:99999/", error::invalid_url},
           {"http://127.0.0.1:82n8it0/ernal/api", error::invalid_url},  // not port 82 and a path "n8it0/..."
           {"https://h:443evil", error::invalid_url},
           {"http://evil.example%00.trusted.example/", error::invalid_url},  // decoded, a NUL in the name
           {"http://a%20b/", error::invalid_url},
           {"http://h%0d%0aX:1/", error::invalid_url},
           {"/relative/only", error::invalid_url},
           {"ftp://h/", error::unsupported_scheme},
           {"http:///nohost", error::unsupported_scheme},
       }) {
    auto [t, err] = parseTarget(url);
    EXPECT_TRUE(err.is(code)) << url << ": " << err.message();
  }
}

TEST(HttpClientUrl, CallsToTheSameOriginReadTheirOwnPath) {
  // The origin's parse is kept between calls; each path is still checked.
  for (auto [url, path] : std::vector<std::pair<std::string, std::string>>{
           {"http://svc:81/a", "/a"},
           {"http://svc:81/b/c?x=%41&y=1", "/b/c?x=%41&y=1"},
           {"http://svc:81", "/"},
           {"http://svc:81?q", "/?q"},
           {"http://svc:81/p#frag", "/p"},
       }) {
    auto [t, err] = parseTarget(url);
    ASSERT_FALSE(err) << url;
    EXPECT_EQ(t.requestPath, path) << url;
    EXPECT_EQ(t.poolKey, "http://svc:81") << url;
  }
  // These follow good URLs of the same origin, so a remembered origin must not let a bad path
  // through. A raw line break would start a new header line in the request, and %zz and %4 are not
  // complete escapes.
  for (std::string bad :
       {"http://svc:81/a b", "http://svc:81/%zz", "http://svc:81/x\r\nHost: evil", "http://svc:81/%4"}) {
    EXPECT_TRUE(parseTarget(bad).err.is(platform::httpclient::error::invalid_url)) << bad;
  }
}

TEST(HttpClientUrl, PasswordsAreRedacted) {
  EXPECT_EQ(redactURL("http://user:secret@h/x"), "http://user:***@h/x");
  EXPECT_EQ(redactURL("http://h/x?q=1"), "http://h/x?q=1");
  // The space in the path makes the parse fail, and the error text must not repeat the password.
  auto [t, err] = parseTarget("http://user:secret@h/x y");
  EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
}

}  // namespace
