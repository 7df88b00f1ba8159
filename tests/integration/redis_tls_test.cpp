// TLS to a server that speaks only TLS, with certificates made by the test: verified against the CA and
// the host dialled; a wrong CA, a wrong host name or a TLS mismatch are refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio.hpp>

#include "integration/redis_support.hpp"
#include "platform/redis/client.hpp"
#include "redis/redis.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;
using platform::redis::Errc;
using platform::redis::Options;
using platform::redis::Reply;
using redistest::run;

// Dials a TLS-only server with different trust settings and checks which handshakes succeed and
// how the others fail. The suite makes two sets of certificates: the server uses the first, and of
// the second only the CA is kept, as one that did not sign the server's certificate. ping() builds
// a new client per call, without retries, so a result reflects a single dial. The last test takes
// the service's own path instead, configured by environment variables.
class RedisTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir("basquin-tls");
    // The certificate names the IP address alone, so dialling "localhost" reaches the same server
    // but fails the host name check.
    files = testsupport::makeTlsFiles(dir->path(), "IP:127.0.0.1");
    std::filesystem::create_directory(dir->path() / "other");
    otherCa = testsupport::makeTlsFiles(dir->path() / "other", "IP:127.0.0.1").caCert;
    server = new testsupport::RedisServer(testsupport::RedisOptions{.tls = files});
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its certificate files.
    delete server;
    delete dir;
  }

  platform::Result<Reply> ping(const std::string& address, bool tls, const std::string& ca) {
    Options o{.addresses = {address},
              .tls = {.enabled = tls, .caFile = ca},
              .connectTimeout = std::chrono::milliseconds(1000),
              .maxRetries = 0};
    auto [c, err] = Client::create(io.get_executor(), o);
    // A failure to create the client is returned like a failed command, so callers check one
    // error.
    if (err) return {{}, err};
    return run(io, c->command(Context::background(), {"PING"}));
  }

  static inline testsupport::TempDir* dir = nullptr;
  static inline testsupport::TlsFiles files;
  static inline std::filesystem::path otherCa;
  static inline testsupport::RedisServer* server = nullptr;
  asio::io_context io;
};

TEST_F(RedisTls, VerifiedConnectionWorks) {
  auto r = ping(server->address(), true, files.caCert);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, Reply::status("PONG"));
}

TEST_F(RedisTls, RefusedConnections) {
  struct Case {
    const char* name;
    std::string address;
    bool tls;
    std::string ca;
  } cases[] = {
      {"wrong CA", server->address(), true, otherCa},
      {"system trust store", server->address(), true, ""},
      {"host name not in the certificate", "localhost:" + std::to_string(server->port()), true, files.caCert},
      {"plain text to a TLS server", server->address(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ping(c.address, c.tls, c.ca);
    // The error must be network, not timeout: these dials are refused before the one-second limit
    // runs out.
    EXPECT_TRUE(r.err.is(Errc::network)) << r.err.message();
  }
  // A plain server never answers the TLS handshake: the dial time-out ends it, without a retry.
  testsupport::RedisServer plain;
  auto r = ping(plain.address(), true, files.caCert);
  EXPECT_TRUE(r.err.is(Errc::timeout)) << r.err.message();
}

TEST_F(RedisTls, ServiceUsesTLSUnlessSkippedAndTrustsSSL_CERT_FILE) {
  ::setenv("redisAddr", server->address().c_str(), 1);
  ::setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
  // skipTLS is left unset, so TLS is on. The reset follows the variables because the next call
  // builds the client from them.
  redis::testing::ResetRedisClient();
  EXPECT_FALSE(run(io, redis::CheckRedisConnection(Context::background())));
  // Clears the client before io is destroyed, and the variables so that later tests do not inherit
  // this CA.
  redis::testing::ResetRedisClient();
  ::unsetenv("redisAddr");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
