// The service's engine chain, trusted-proxy settings and security headers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "platform/http/server.hpp"
#include "server.hpp"
#include "support/http.hpp"

namespace {
using platform::http::Exchange;

TEST(ParseTrustedProxies, AcceptsAddressesAndBlocks) {
  auto [entries, err] = basquin::parseTrustedProxies("  10.0.0.0/8 , 192.168.1.5 ,, ::1 ");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(entries, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5", "::1"}));
}

TEST(ParseTrustedProxies, RefusesWhatIsNeitherAddressNorBlock) {
  struct Case {
    std::string configured, error;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/8, localhost", R"("localhost" is neither an IP address nor a CIDR block)"},
           {"10.0.0.0/40", R"("10.0.0.0/40" is neither an IP address nor a CIDR block)"},
           {",", R"(no usable entries in ",")"},
           {" , ,", R"(no usable entries in " , ,")"},
       }) {
    auto [entries, err] = basquin::parseTrustedProxies(c.configured);
    EXPECT_EQ(err.message(), c.error) << c.configured;
  }
}

TEST(EngineChain, SecurityHeadersOnlyUnderApiAndAfterTheEngineChain) {
  platform::http::Router router;
  basquin::installEngineChain(router);
  auto root = router.root();
  auto ok = [](Exchange& x) -> boost::asio::awaitable<void> {
    x.text(200, "ok");
    co_return;
  };
  root.GET("/health", {ok});
  root.group("/api", {basquin::addSecurityHeaders}).GET("/me", {ok});
  testsupport::LogCapture logs;

  auto api = testsupport::serveInProcess(router, {"GET", "/api/me"});
  EXPECT_EQ(api->response()["X-Frame-Options"], "DENY");
  EXPECT_EQ(api->response()["X-Content-Type-Options"], "nosniff");
  for (const char* target : {"/health", "/api/nothing"}) {
    auto x = testsupport::serveInProcess(router, {"GET", target});
    EXPECT_EQ(x->response().count("X-Frame-Options"), 0u) << target;
  }
  EXPECT_EQ(logs.withMessage("HTTP request").size(), 3u);
}

TEST(ConnectionCap, LeavesDescriptorsForOutgoingConnections) {
  using platform::http::defaultMaxConnections;
  // a quarter of the descriptors, and at least 128, stay free
  for (auto [limit, cap] :
       std::vector<std::pair<uint64_t, size_t>>{{256, 128}, {1024, 768}, {100, 50}, {1 << 20, 786432}}) {
    EXPECT_EQ(defaultMaxConnections(limit), cap) << limit;
  }
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  size_t fallback = defaultMaxConnections(rl.rlim_cur);
  testsupport::LogCapture logs;
  for (auto [configured, cap] : std::vector<std::pair<const char*, size_t>>{
           {"50", 50}, {" 7 ", 7}, {"", fallback}, {"0", fallback}, {"-3", fallback}, {"many", fallback}}) {
    setenv("BASQUIN_MAX_CONNECTIONS", configured, 1);
    EXPECT_EQ(basquin::connectionCap(), cap) << configured;
  }
  unsetenv("BASQUIN_MAX_CONNECTIONS");
  EXPECT_EQ(logs.withMessage("BASQUIN_MAX_CONNECTIONS is no positive number; the default applies").size(),
            3u);
}

}  // namespace
