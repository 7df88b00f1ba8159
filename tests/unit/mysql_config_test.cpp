// Connection settings: the address and schema texts, their options, and durations.
#include <gtest/gtest.h>

#include "platform/mysql/config.hpp"
#include "platform/mysql/errors.hpp"

namespace {
using namespace platform::mysql;
using platform::Error;
using namespace std::chrono_literals;

TEST(MysqlConfig, AddressForms) {
  struct Case {
    std::string text;
    Address::Kind kind;
    std::string host;
    uint16_t port;
    std::string path;
  };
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
      parseSchema("basquin?tls=true&timeout=1m30s&readTimeout=2.5s&writeTimeout=500ms&charset=latin1", c));
  EXPECT_EQ(c.database, "basquin");
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.connectTimeout, 90s);
  EXPECT_EQ(c.readTimeout, 2500ms);
  EXPECT_EQ(c.writeTimeout, 500ms);
  EXPECT_EQ(c.charset, "latin1");

  ConnectConfig d;
  ASSERT_FALSE(parseSchema("app?tls-ca=%2Fetc%2Fdb%20ca.pem", d));  // percent-decoded
  EXPECT_EQ(d.tlsCa, "/etc/db ca.pem");
  EXPECT_TRUE(d.tls);

  ConnectConfig e;
  ASSERT_FALSE(parseSchema("plain", e));
  EXPECT_EQ(e.database, "plain");
  EXPECT_FALSE(e.tls);
  EXPECT_EQ(e.charset, "utf8mb4");
}

TEST(MysqlConfig, UnknownOrUnsafeOptionsAreErrorsNotDropped) {
  struct Case {
    std::string schema;
    std::string says;
  };
  const Case cases[] = {
      {"db?parseTime=true", "unknown database option \"parseTime\""},
      {"db?tls=skip-verify", "unverified TLS is not offered"},
      {"db?tls=preferred", "unverified TLS is not offered"},
      {"db?tls=maybe", "invalid value \"maybe\" for database option \"tls\""},
      {"db?timeout=5", "invalid value \"5\" for database option \"timeout\""},
      {"db?charset=utf8mb4,latin1", "give one character set name"},
      {"db?charset=utf8&charset=latin1", "given twice"},
  };
  for (const auto& c : cases) {
    ConnectConfig config;
    Error err = parseSchema(c.schema, config);
    EXPECT_TRUE(err.is(errc::bad_config)) << c.schema;
    EXPECT_NE(err.message().find(c.says), std::string::npos) << c.schema << " -> " << err.message();
  }
}

TEST(MysqlConfig, PasswordAndUserAreNeverParsedApart) {
  auto [c, err] = makeConfig("us:er", "p@ss:w/rd?x=1&y", "tcp(db:3306)", "app?charset=utf8mb4");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.user, "us:er");
  EXPECT_EQ(c.password, "p@ss:w/rd?x=1&y");
  EXPECT_EQ(c.address.host, "db");
  EXPECT_EQ(c.database, "app");
}

TEST(MysqlConfig, Durations) {
  EXPECT_EQ(parseDuration("0").value, 0ns);
  EXPECT_EQ(parseDuration("1h2m3s").value, 3723s);
  EXPECT_EQ(parseDuration("1.5ms").value, 1500us);
  EXPECT_EQ(parseDuration("250us").value, 250us);
  for (std::string bad : {"", "5", "s", "1d", "-1s", "1.2.3s", "99999999999h"})
    EXPECT_TRUE(parseDuration(bad).err.is(errc::bad_config)) << bad;
}

}  // namespace
