// Connection settings: the address and schema texts, their options, and durations.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/mysql/config.hpp"
#include "platform/mysql/errors.hpp"

namespace {
using namespace platform::mysql;
using platform::Error;
using namespace std::chrono_literals;

// Turns connection texts into settings and checks the result field by field. parseAddress and
// parseDuration return a value together with an error, parseSchema fills a ConnectConfig passed in
// by the caller and returns the error alone, and makeConfig takes user, password, address and
// schema at once. Refused texts must give errc::bad_config, in most tests with a given piece of
// the message. The schema tests start each text from a fresh ConnectConfig, so options left out
// show their defaults.
TEST(MysqlConfig, AddressForms) {
  struct Case {
    std::string text;
    Address::Kind kind;
    std::string host;
    uint16_t port;
    std::string path;
  };
  // The brackets of an IPv6 address are dropped from the host and let a port follow:
  // "tcp([::1]:3308)" gives host "::1" and port 3308. Without a port the result is 3306, and the
  // unix row expects that number as well.
  const Case cases[] = {
      {"tcp(db-host:3307)", Address::Kind::tcp, "db-host", 3307, ""},
      {"tcp(db-host)", Address::Kind::tcp, "db-host", 3306, ""},
      {"tcp(10.0.0.5:13306)", Address::Kind::tcp, "10.0.0.5", 13306, ""},
      {"tcp([::1]:3308)", Address::Kind::tcp, "::1", 3308, ""},
      {"tcp([fe80::1])", Address::Kind::tcp, "fe80::1", 3306, ""},
      {"tcp()", Address::Kind::tcp, "127.0.0.1", 3306, ""},
      {"unix(/run/mysqld/mysqld.sock)", Address::Kind::unix_socket, "", 3306, "/run/mysqld/mysqld.sock"},
  };
  for (const auto& c : cases) {
    auto [a, err] = parseAddress(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(a.kind, c.kind) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.path, c.path) << c.text;
  }
}

TEST(MysqlConfig, AddressWithoutProtocolOrWithBadPartsIsRefused) {
  // A port must lie in 1 to 65535, so 0 and 70000 both fail. A bare "::1" is refused because its
  // colons cannot be told from the one before a port. "tcp()" has a default host, but "unix()" has
  // no default path.
  for (std::string text : {"db-host:3306", "db-host", "", "udp(db:3306)", "tcp(db:0)", "tcp(db:70000)",
                           "tcp(db:x)", "tcp(db:)", "tcp(::1)", "tcp([::1)", "unix()", "tcp(db:3306"}) {
    auto [a, err] = parseAddress(text);
    EXPECT_TRUE(err.is(errc::bad_config)) << text;
    EXPECT_NE(err.message().find("expected tcp(host:port) or unix(/path)"), std::string::npos)
        << err.message();
  }
}

TEST(MysqlConfig, SchemaOptionsAreHonoured) {
  ConnectConfig c;
  ASSERT_FALSE(
      parseSchema("basquin?tls=true&timeout=1m30s&readTimeout=2.5s&writeTimeout=500ms&charset=latin1,utf8"
                  "&collation=latin1_swedish_ci&maxAllowedPacket=4194304",
                  c));
  EXPECT_EQ(c.database, "basquin");
  EXPECT_TRUE(c.tls);
  // The parts of a duration add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c.connectTimeout, 90s);
  EXPECT_EQ(c.readTimeout, 2500ms);
  EXPECT_EQ(c.writeTimeout, 500ms);
  EXPECT_EQ(c.charset, "latin1");  // the first of a list
  EXPECT_EQ(c.collation, "latin1_swedish_ci");
  EXPECT_EQ(c.maxAllowedPacket, 4194304u);
  // Names that were not understood would be listed here, so an empty list shows that all seven
  // options were taken up.
  EXPECT_TRUE(c.ignoredOptions.empty());

  ConnectConfig d;
  ASSERT_FALSE(parseSchema("app?tls-ca=%2Fetc%2Fdb%20ca.pem", d));  // percent-decoded
  EXPECT_EQ(d.tlsCa, "/etc/db ca.pem");
  // Naming a CA file is enough to turn TLS on; the text has no tls option.
  EXPECT_TRUE(d.tls);

  // Without options a stalled server is still bounded; "0" asks for no bound.
  ConnectConfig e;
  ASSERT_FALSE(parseSchema("plain", e));
  EXPECT_EQ(e.database, "plain");
  EXPECT_FALSE(e.tls);
  EXPECT_EQ(e.charset, "utf8mb4");
  EXPECT_EQ(std::tie(e.connectTimeout, e.readTimeout, e.writeTimeout),
            std::make_tuple(5000ms, 8000ms, 8000ms));
  ConnectConfig f;
  ASSERT_FALSE(parseSchema("plain?readTimeout=0", f));
  // Zero is accepted without a unit, while "timeout=5" is refused in a later test.
  EXPECT_EQ(f.readTimeout, 0ms);
}

// Deployments carry options meant for other clients; they must not stop every database call.
TEST(MysqlConfig, OptionsWithoutMeaningHereAreSetAsideByName) {
  ConnectConfig c;
  ASSERT_FALSE(
      parseSchema("app?parseTime=true&loc=Local&charset=utf8mb4&interpolateParams&sql_mode=%27%27", c));
  EXPECT_EQ(c.database, "app");
  // Just the names are kept, in the order of the text and without their values. interpolateParams
  // counts although it has no "=", and charset is missing because it was applied.
  EXPECT_EQ(c.ignoredOptions,
            (std::vector<std::string>{"parseTime", "loc", "interpolateParams", "sql_mode"}));
  EXPECT_EQ(c.charset, "utf8mb4");
}

TEST(MysqlConfig, MalformedOrUnsafeOptionsAreErrorsNotDropped) {
  struct Case {
    std::string schema;
    std::string says;
  };
  // An unknown name is set aside, but a known name with a bad value is an error. The syntax rules
  // hold for unknown names too: loc given twice, or parseTime with the broken escape "%zz", fails
  // the whole text.
  const Case cases[] = {
      {"db?tls=skip-verify", "unverified TLS is not offered"},
      {"db?tls=preferred", "unverified TLS is not offered"},
      {"db?tls=maybe", "invalid value \"maybe\" for database option \"tls\""},
      {"db?timeout=5", "invalid value \"5\" for database option \"timeout\""},
      {"db?charset=utf8mb4;latin1", "give one character set name"},
      {"db?collation=x%20y", "give one collation name"},
      {"db?maxAllowedPacket=-1", "invalid value \"-1\" for database option \"maxAllowedPacket\""},
      {"db?charset=utf8&charset=latin1", "given twice"},
      {"db?loc=UTC&loc=Local", "given twice"},
      {"db?parseTime=%zz", "invalid database options"},
      {"db?&parseTime=true", "invalid database options"},
      {"db?=x", "invalid database options"},
  };
  for (const auto& c : cases) {
    ConnectConfig config;
    Error err = parseSchema(c.schema, config);
    EXPECT_TRUE(err.is(errc::bad_config)) << c.schema;
    EXPECT_NE(err.message().find(c.says), std::string::npos) << c.schema << " -> " << err.message();
  }
}

TEST(MysqlConfig, PasswordAndUserAreNeverParsedApart) {
  // The password holds "@", ":", "/", "?" and "&", which would act as separators in a single
  // joined text. As separate arguments, user and password must come back byte for byte.
  auto [c, err] = makeConfig("us:er", "p@ss:w/rd?x=1&y", "tcp(db:3306)", "app?charset=utf8mb4");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.user, "us:er");
  EXPECT_EQ(c.password, "p@ss:w/rd?x=1&y");
  EXPECT_EQ(c.address.host, "db");
  EXPECT_EQ(c.database, "app");
}

TEST(MysqlConfig, Durations) {
  EXPECT_EQ(parseDuration("0").value, 0ns);
  // 3600 + 120 + 3 = 3723 seconds.
  EXPECT_EQ(parseDuration("1h2m3s").value, 3723s);
  EXPECT_EQ(parseDuration("1.5ms").value, 1500us);
  EXPECT_EQ(parseDuration("250us").value, 250us);
  // The last text is well formed but too large: 99999999999 hours are about 3.6e23 nanoseconds,
  // far past the 9.2e18 that a signed 64-bit count can hold.
  for (std::string bad : {"", "5", "s", "1d", "-1s", "1.2.3s", "99999999999h"})
    EXPECT_TRUE(parseDuration(bad).err.is(errc::bad_config)) << bad;
}

}  // namespace
