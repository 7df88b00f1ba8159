// The client against a real Redis Cluster (three primaries, one replica each, started once for the suite):
// keys of every slot, multi-slot deletion, a slot migrated while in use (ASK, then MOVED), replica reads, and
// the service's operations through GetRedis in cluster mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <boost/asio.hpp>

#include "integration/redis_support.hpp"
#include "platform/redis/client.hpp"
#include "redis/redis.hpp"
#include "support/servers.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Context;
using platform::redis::Client;
using platform::redis::Command;
using platform::redis::Errc;
using platform::redis::keySlot;
using platform::redis::Options;
using platform::redis::ReadFrom;
using platform::redis::Reply;
using redistest::run;

class RedisClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new testsupport::RedisCluster(3, 1); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  std::shared_ptr<Client> client(bool replicas = true) {
    Options o{.addresses = {cluster->addresses()[0], cluster->addresses()[1]},
              .cluster = true,
              .readFromReplicas = replicas};
    auto [c, err] = Client::create(io.get_executor(), o);
    EXPECT_FALSE(err) << err.message();
    return c;
  }

  platform::Result<Reply> cmd(Client& c, Command command, ReadFrom from = ReadFrom::Any) {
    return run(io, c.command(Context::background(), std::move(command), from));
  }

  // A key of the given slot, with the given prefix.
  static std::string keyInSlot(unsigned slot, const std::string& prefix = "k") {
    for (int i = 0;; ++i) {
      std::string k = prefix + std::to_string(i);
      if (keySlot(k) == slot) return k;
    }
  }

  static testsupport::RedisCluster* cluster;
  asio::io_context io;
};
testsupport::RedisCluster* RedisClusterTest::cluster = nullptr;

TEST_F(RedisClusterTest, KeysOfEverySlotAndDeletionAcrossSlots) {
  auto c = client();
  // One key per slot, tagged so that the tag picks the slot.
  std::vector<std::string> tags(16384);
  size_t found = 0;
  for (int i = 0; found < tags.size(); ++i) {
    std::string tag = std::to_string(i);
    auto& t = tags[keySlot(tag)];
    if (t.empty()) {
      t = tag;
      ++found;
    }
  }
  std::vector<Command> sets, gets;
  for (size_t s = 0; s < tags.size(); ++s) {
    sets.push_back(Command{"SET", "{" + tags[s] + "}:v", tags[s]});
    gets.push_back(Command{"GET", "{" + tags[s] + "}:v"});
  }
  auto [setReplies, serr] = run(io, c->pipeline(Context::background(), sets));
  ASSERT_FALSE(serr) << serr.message();
  for (const auto& r : setReplies) ASSERT_EQ(r, Reply::status("OK"));
  cluster->waitForReplicas();
  auto [values, gerr] = run(io, c->pipeline(Context::background(), gets));
  ASSERT_FALSE(gerr) << gerr.message();
  size_t right = 0;
  for (size_t s = 0; s < tags.size(); ++s) right += values[s].str == tags[s];
  EXPECT_EQ(right, tags.size());

  // A plain DEL over keys of three slots would be refused (CROSSSLOT); it is split and the counts added.
  auto del = cmd(*c, {"DEL", "{" + tags[1] + "}:v", "{" + tags[9000] + "}:v", "{" + tags[16000] + "}:v",
                      "{" + tags[16000] + "}:v", "absent"});
  ASSERT_FALSE(del.err) << del.err.message();
  EXPECT_EQ(del.value.integer, 3);
  EXPECT_TRUE(cmd(*c, {"GET", "{" + tags[9000] + "}:v"}, ReadFrom::Primary).value.isNil());
}

TEST_F(RedisClusterTest, ReadsReachReplicas) {
  ASSERT_FALSE(cmd(*client(), {"SET", "replicated", "yes"}).err);
  cluster->waitForReplicas();
  // A freshly made cluster may list a replica in its slot map only after a moment; a client takes the map
  // it finds, so the attempt is repeated with a new client until the replicas show in it.
  int replicaGets = 0;
  for (int attempt = 0; attempt < 10 && replicaGets == 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& a : cluster->addresses()) cluster->cli(a, {"CONFIG", "RESETSTAT"});
    auto c = client();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(cmd(*c, {"GET", "replicated"}).value.str, "yes");
    for (const auto& a : cluster->addresses()) {
      std::string info = cluster->cli(a, {"INFO", "replication"});
      if (info.find("role:slave") == std::string::npos) continue;
      std::smatch m;
      std::string stats = cluster->cli(a, {"INFO", "commandstats"});
      if (std::regex_search(stats, m, std::regex("cmdstat_get:calls=(\\d+)"))) replicaGets += std::stoi(m[1]);
    }
  }
  EXPECT_GT(replicaGets, 0);
  EXPECT_LT(replicaGets, 40);  // and some went to the primary
}

TEST_F(RedisClusterTest, SlotMigratedWhileInUseKeepsWorking) {
  auto c = client();
  const unsigned slot = 4242;
  std::string source = cluster->primaryOf(slot);
  std::string target;
  for (unsigned s : {0u, 8000u, 16000u}) {
    std::string p = cluster->primaryOf(s);
    if (p != source) target = p;
  }
  ASSERT_FALSE(target.empty());
  std::string old = keyInSlot(slot, "old");
  std::string fresh = keyInSlot(slot, "new");
  ASSERT_FALSE(cmd(*c, {"SET", old, "1"}).err);

  // Migrating: keys still on the source are served there, others are ASKed to the target.
  std::string sourceId = cluster->nodeId(source), targetId = cluster->nodeId(target);
  auto s = std::to_string(slot);
  cluster->cli(target, {"CLUSTER", "SETSLOT", s, "IMPORTING", sourceId});
  cluster->cli(source, {"CLUSTER", "SETSLOT", s, "MIGRATING", targetId});
  EXPECT_EQ(cmd(*c, {"INCR", old}).value.integer, 2);
  ASSERT_FALSE(cmd(*c, {"SET", fresh, "x"}).err);
  EXPECT_EQ(cluster->cli(target, {"CLUSTER", "COUNTKEYSINSLOT", s}), "1\n");  // it went by ASK
  EXPECT_EQ(cmd(*c, {"GET", fresh}, ReadFrom::Primary).value.str, "x");

  // Moved: the source answers MOVED; the client follows and learns the new owner.
  std::string host = target.substr(0, target.find(':')), port = target.substr(target.find(':') + 1);
  cluster->cli(source, {"MIGRATE", host, port, "", "0", "5000", "KEYS", old});
  // The new owner first, then the old, then the others.
  std::vector<std::string> order{target, source};
  for (const auto& a : cluster->addresses()) {
    if (a == target || a == source) continue;
    if (cluster->cli(a, {"INFO", "replication"}).find("role:master") != std::string::npos) order.push_back(a);
  }
  for (const auto& a : order) cluster->cli(a, {"CLUSTER", "SETSLOT", s, "NODE", targetId});
  EXPECT_EQ(cmd(*c, {"INCR", old}).value.integer, 3);
  EXPECT_EQ(cmd(*c, {"GET", fresh}, ReadFrom::Primary).value.str, "x");
  EXPECT_NE(cluster->cli(source, {"GET", old}).find("MOVED"), std::string::npos);
  // Reads that land on a replica of the old owner are redirected too.
  for (int i = 0; i < 10; ++i) {
    auto r = cmd(*c, {"TTL", old});
    EXPECT_FALSE(r.err) << r.err.message();
  }
}

TEST_F(RedisClusterTest, ServiceOperationsThroughGetRedis) {
  std::string seeds = cluster->addresses()[0] + ";" + cluster->addresses()[2];
  ::setenv("redisClusterAddrs", seeds.c_str(), 1);
  ::setenv("skipTLS", "true", 1);
  ::setenv("redisDB", "7", 1);
  redis::testing::ResetRedisClient();
  const Context& ctx = Context::background();

  // Two keys of different slots, as the service's own two-key deletions have.
  std::string a = keyInSlot(10, "tok"), b = keyInSlot(12000, "tok");
  ASSERT_FALSE(run(io, redis::RedisInsertObject(ctx, a, boost::json::value(1), 0s)));
  ASSERT_FALSE(run(io, redis::RedisInsertObject(ctx, b, boost::json::value(2), 0s)));
  auto [removed, err] = run(io, redis::RedisDeleteKeys(ctx, {a, b}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(removed, 2);

  // The lock reads its own write back from the primary, so replica lag cannot lose it.
  for (int i = 0; i < 20; ++i) {
    auto [got, lerr] = run(io, redis::GetRedisLockWithValue(ctx, "lock:" + std::to_string(i), 5s, "me"));
    EXPECT_TRUE(got) << lerr.message();
  }
  auto [n, ierr] = run(io, redis::RedisIncrementAndGetKey(ctx, "attempts", 15min));
  EXPECT_EQ(n, 1);
  // The script form goes to the primary of its key's slot.
  auto [w, werr] = run(io, redis::RedisIncrementInWindow(ctx, "window", 15min));
  EXPECT_EQ(w, 1) << werr.message();
  EXPECT_EQ(cluster->cli(cluster->primaryOf(platform::redis::keySlot("window")), {"TTL", "window"}), "900\n");
  EXPECT_FALSE(run(io, redis::CheckRedisConnection(ctx)));

  redis::testing::ResetRedisClient();
  for (const char* v : {"redisClusterAddrs", "skipTLS", "redisDB"}) ::unsetenv(v);
}

}  // namespace
