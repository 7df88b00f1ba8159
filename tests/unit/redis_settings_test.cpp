// The service's Redis settings (environment to client options, with their log lines), the expiry rounding
// and the JSON decoding of stored values: everything of the redis package that needs no server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/log/log.hpp"
#include "redis/redis.hpp"

namespace {
using namespace std::chrono_literals;
namespace log = platform::log;

class CaptureHandler : public log::Handler {
 public:
  bool enabled(const platform::Context&, log::Level) const override { return true; }
  platform::Error handle(const platform::Context&, const log::Record& r) override {
    std::lock_guard lock(m);
    lines.push_back(r.message);
    return {};
  }
  std::shared_ptr<Handler> withAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> withGroup(std::string) const override { return nullptr; }
  std::mutex m;
  std::vector<std::string> lines;
};

const char* const kVars[] = {"redisAddr",        "redisClusterAddrs", "redisPass",
                             "redisUser",        "redisDB",           "skipTLS",
                             "redisDialTimeout", "redisReadTimeout",  "redisWriteTimeout"};

struct Env {
  explicit Env(const std::map<std::string, std::string>& values) {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

struct Generated {
  std::optional<platform::redis::Options> options;
  std::vector<std::string> lines;
};

Generated generate(const std::map<std::string, std::string>& env) {
  Env e(env);
  auto previous = log::defaultHandler();
  auto capture = std::make_shared<CaptureHandler>();
  log::setDefault(capture);
  Generated g{redis::generateRedisOptions(), {}};
  log::setDefault(previous);
  g.lines = capture->lines;
  return g;
}

const std::string kDbUnset = "Error parsing redis db. defaulting to 0. Error parsing \"\": not an integer";
const std::string kSSL = "\n-----REDIS-INIT: Using SSL\n";

// Without settings a stalled server is still bounded; operators may change the bounds or lift them ("0").
TEST(RedisSettings, TimeoutsHaveDefaultsAndSettings) {
  auto g = generate({{"redisAddr", "r:6379"}, {"redisDB", "0"}, {"skipTLS", "1"}});
  ASSERT_TRUE(g.options);
  EXPECT_EQ(std::tie(g.options->connectTimeout, g.options->readTimeout, g.options->writeTimeout),
            std::make_tuple(5000ms, 3000ms, 3000ms));
  auto parseLines = [](const Generated& g) {
    std::vector<std::string> out;
    for (const auto& l : g.lines)
      if (l.starts_with("Error parsing")) out.push_back(l);
    return out;
  };
  EXPECT_TRUE(parseLines(g).empty());

  g = generate({{"redisAddr", "r:6379"},
                {"redisDB", "0"},
                {"skipTLS", "1"},
                {"redisDialTimeout", " 1s "},
                {"redisReadTimeout", "250ms"},
                {"redisWriteTimeout", "0"}});
  EXPECT_EQ(std::tie(g.options->connectTimeout, g.options->readTimeout, g.options->writeTimeout),
            std::make_tuple(1000ms, 250ms, 0ms));

  g = generate({{"redisAddr", "r:6379"}, {"redisDB", "0"}, {"skipTLS", "1"}, {"redisReadTimeout", "3"}});
  EXPECT_EQ(g.options->readTimeout, 3000ms);
  EXPECT_EQ(parseLines(g),
            std::vector<std::string>{
                "Error parsing redisReadTimeout. defaulting to 3s. Error invalid duration \"3\""});
}

TEST(RedisSettings, StandaloneAddressTrimmedWithDatabaseAndTLS) {
  auto g = generate(
      {{"redisAddr", "  10.0.0.1:6379 \t"}, {"redisDB", "2"}, {"redisUser", "u"}, {"redisPass", "p"}});
  ASSERT_TRUE(g.options);
  EXPECT_EQ(g.options->addresses, std::vector<std::string>{"10.0.0.1:6379"});
  EXPECT_FALSE(g.options->cluster);
  EXPECT_EQ(g.options->database, 2);
  EXPECT_TRUE(g.options->tls.enabled);
  EXPECT_EQ(g.options->username, "u");
  EXPECT_EQ(g.options->password, "p");
  EXPECT_EQ(g.lines, (std::vector<std::string>{kSSL, "\n-----REDIS-INIT: Creating standalone instance",
                                               "Standalone Addr: 10.0.0.1:6379\n"}));
}

TEST(RedisSettings, ClusterWinsOverStandaloneAndIgnoresTheDatabase) {
  auto g = generate(
      {{"redisAddr", "a:1"}, {"redisClusterAddrs", " b:1;c:2;d:3 "}, {"redisDB", "4"}, {"skipTLS", "TRUE"}});
  ASSERT_TRUE(g.options);
  EXPECT_EQ(g.options->addresses, (std::vector<std::string>{"b:1", "c:2", "d:3"}));
  EXPECT_TRUE(g.options->cluster);
  EXPECT_TRUE(g.options->readFromReplicas);
  EXPECT_EQ(g.options->database, 0);
  EXPECT_FALSE(g.options->tls.enabled);
  EXPECT_EQ(g.lines, (std::vector<std::string>{"\n-----REDIS-INIT: Creating clustered instance",
                                               "Cluster Addrs: [b:1 c:2 d:3]\n"}));
}

TEST(RedisSettings, OneClusterAddressMakesASingleServerClientOnDatabaseZero) {
  auto g = generate({{"redisClusterAddrs", "b:1"}, {"redisDB", "5"}, {"skipTLS", "1"}});
  ASSERT_TRUE(g.options);
  EXPECT_FALSE(g.options->cluster);
  EXPECT_EQ(g.options->addresses, std::vector<std::string>{"b:1"});
  EXPECT_EQ(g.options->database, 0);
}

TEST(RedisSettings, UnparsableDatabaseIsLoggedAndZero) {
  for (auto [value, line] :
       {std::pair<std::string, std::string>{"", kDbUnset},
        {"abc", "Error parsing redis db. defaulting to 0. Error parsing \"abc\": not an integer"},
        {"99999999999",
         "Error parsing redis db. defaulting to 0. Error parsing \"99999999999\": integer out of range"}}) {
    std::map<std::string, std::string> env{{"redisAddr", "h:1"}, {"skipTLS", "true"}};
    if (!value.empty()) env["redisDB"] = value;
    auto g = generate(env);
    ASSERT_TRUE(g.options);
    EXPECT_EQ(g.options->database, 0);
    ASSERT_FALSE(g.lines.empty());
    EXPECT_EQ(g.lines.front(), line);
  }
}

TEST(RedisSettings, SkipTLSSpellings) {
  for (auto [value, tls] : {std::pair<const char*, bool>{"true", false},
                            {" TRUE ", false},
                            {"True", false},
                            {"1", false},
                            {"yes", true},
                            {"false", true},
                            {"0", true},
                            {"", true}}) {
    SCOPED_TRACE(value);
    auto g = generate({{"redisAddr", "h:1"}, {"redisDB", "0"}, {"skipTLS", value}});
    ASSERT_TRUE(g.options);
    EXPECT_EQ(g.options->tls.enabled, tls);
  }
}

TEST(RedisSettings, NoAddressGivesNoOptionsAndTheWarning) {
  auto g = generate({{"redisAddr", "   "}, {"redisDB", "0"}, {"skipTLS", "1"}});
  EXPECT_FALSE(g.options);
  EXPECT_EQ(g.lines,
            std::vector<std::string>{
                "\n-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING\n\n\n"});
}

TEST(RedisSettings, ExpiriesAreWholeSecondsCutTowardZero) {
  using redis::expireSeconds;
  EXPECT_EQ(expireSeconds(500ms), 1);
  EXPECT_EQ(expireSeconds(1ns), 1);
  EXPECT_EQ(expireSeconds(1999ms), 1);
  EXPECT_EQ(expireSeconds(15min), 900);
  EXPECT_EQ(expireSeconds(0s), 0);

  using redis::setExpiry;
  using P = std::pair<std::string_view, int64_t>;
  EXPECT_EQ(setExpiry(1s), (P{"EX", 1}));
  EXPECT_EQ(setExpiry(24h), (P{"EX", 86400}));
  EXPECT_EQ(setExpiry(500ms), (P{"PX", 500}));
  EXPECT_EQ(setExpiry(1500ms), (P{"PX", 1500}));
  EXPECT_EQ(setExpiry(1500999us), (P{"PX", 1500}));
  EXPECT_EQ(setExpiry(10us), (P{"PX", 1}));
}

TEST(RedisSettings, DecodingIsTypedAndStrict) {
  using redis::detail::decode;
  EXPECT_EQ(decode<std::string>("\"a<b\"").value, "a<b");
  EXPECT_EQ(decode<int64_t>("9007199254740993").value, 9007199254740993);
  EXPECT_EQ(decode<int64_t>("null").value, 0);
  EXPECT_FALSE(decode<int64_t>("null").err);
  EXPECT_EQ(decode<int>("-7").value, -7);
  EXPECT_EQ(decode<redis::RawJSON>("{\"a\": 1}").value.text, "{\"a\": 1}");
  EXPECT_EQ(decode<boost::json::value>("[1,\"x\"]").value, (boost::json::array{1, "x"}));

  for (auto [text, what] : {std::pair<const char*, const char*>{"\"12\"", "int64 from a string"},
                            {"12.5", "int64 from a real"},
                            {"{\"a\":1", "truncated"},
                            {"", "empty"},
                            {"12 13", "trailing value"}}) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(decode<int64_t>(text).err);
  }
  EXPECT_TRUE(decode<int>("4294967296").err);
  EXPECT_TRUE(decode<std::string>("12").err);
  EXPECT_EQ(decode<std::string>("12").err.message(), "json: cannot decode number into string");
}

}  // namespace
