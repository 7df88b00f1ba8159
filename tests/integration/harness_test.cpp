// The test servers themselves: every integration test stands on them.
#include <gtest/gtest.h>

#include "support/servers.hpp"

namespace {

TEST(Harness, RedisStartsStopsAndRestartsOnItsPort) {
  testsupport::RedisServer redis;
  EXPECT_EQ(redis.cli({"PING"}), "PONG\n");
  redis.cli({"SET", "k", "v"});
  redis.stop();
  // cli throws when the server is down, so a test cannot take a stopped server for an empty
  // answer.
  EXPECT_THROW(redis.cli({"PING"}), std::runtime_error);
  redis.start();
  EXPECT_EQ(redis.cli({"PING"}), "PONG\n");
}

TEST(Harness, MariaDbAnswersOverTcpWithPassword) {
  testsupport::MariaDbServer db;
  EXPECT_EQ(db.sql("SELECT 1+1;"), "2\n");
  // The numeric host makes the client use TCP, where "localhost" would mean the Unix socket;
  // --no-defaults keeps the machine's option files out.
  auto out = testsupport::run({"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(db.port()),
                               "-uroot", "-proot", "-N", "-B", "-e", "SELECT DATABASE();", "basquin"});
  EXPECT_EQ(out, "basquin\n");
}

}  // namespace
