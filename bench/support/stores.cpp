/*
 * Brings up a private Redis and MariaDB as child processes and has them ready, schema and fixtures
 * included, before the constructor returns. Setup goes through the stores' command-line clients:
 * SQL runs as the database's root over its Unix socket, while env() hands out the TCP address and
 * the user created during setup. Counters come from the servers' own statistics, parsed out of
 * client text, so a benchmark takes one snapshot before and one after a run and subtracts them.
 */
#include "support/stores.hpp"
#include "support/runner.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bench {
namespace fs = std::filesystem;

namespace {
double statValue(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"([:\t ]+(\d+))")))
    throw std::runtime_error("no " + name + " in: " + text);
  return std::stod(m[1]);
}
}  // namespace

// Both port members have default initialisers, which run before this body, so the ports are
// already picked when the command lines are built.
Stores::Stores(const fs::path& dir, const fs::path& source, const std::vector<std::string>& fixtures)
    : dir_(dir) {
  redis_ =
      std::make_unique<Child>(std::vector<std::string>{"redis-server", "--port", std::to_string(redisPort),
                                                       "--bind", "127.0.0.1", "--dir", dir.string(), "--save",
                                                       "", "--appendonly", "no", "--maxclients", "4000"},
                              std::vector<std::string>{}, (dir / "redis.log").string());

  // mariadbd needs an initialised data directory, so the install step has to finish before the
  // server is launched.
  fs::create_directories(dir / "data");
  std::string root = ::geteuid() == 0 ? " --user=root" : "";
  shell(fmt::format("mariadb-install-db --no-defaults --datadir={} --skip-test-db{} >{} 2>&1",
                    (dir / "data").string(), root, (dir / "install.log").string()));
  std::vector<std::string> argv{"mariadbd",
                                "--no-defaults",
                                "--datadir=" + (dir / "data").string(),
                                "--port=" + std::to_string(dbPort),
                                "--bind-address=127.0.0.1",
                                "--socket=" + socket(),
                                "--pid-file=" + (dir / "mariadbd.pid").string(),
                                "--skip-log-bin",
                                "--skip-name-resolve",
                                "--max-connections=500"};
  // MariaDB refuses to run as root unless that user is named explicitly, which is common inside
  // containers.
  if (::geteuid() == 0) argv.push_back("--user=root");
  db_ = std::make_unique<Child>(argv, std::vector<std::string>{}, (dir / "mariadbd.log").string());
  if (!waitForPort(redisPort) || !waitForPort(dbPort, 60000))
    throw std::runtime_error("stores did not start (logs in " + dir.string() + ")");

  // The grant names an address because --skip-name-resolve makes MariaDB match clients by IP. The
  // database must exist before the schema load below, which selects it on the command line.
  sql("CREATE DATABASE basquin; CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench-pass'; "
      "GRANT ALL ON basquin.* TO 'bench'@'127.0.0.1';");
  shell(fmt::format("mariadb --no-defaults --socket={} -uroot basquin < {}", socket(),
                    (source / "dev/db/schema.sql").string()));
  for (const auto& fixture : fixtures)
    shell(fmt::format("mariadb --no-defaults --socket={} -uroot basquin < {}", socket(),
                      (source / fixture).string()));
  // The service reads its bucket sizes at start; a raised "global" keeps the limiter out of the figures.
  redis(fmt::format("{}", fmt::join(liftLimit("global"), " ")));
}

std::string Stores::sql(const std::string& statements) const {
  // -N drops the header row, leaving the plain name and value rows that statValue parses. The
  // statements sit inside double quotes on the command line, so SQL strings are written with
  // single quotes.
  return capture(
      fmt::format("mariadb --no-defaults --socket={} -uroot -N -e \"{}\" 2>&1", socket(), statements));
}

std::string Stores::redis(const std::string& command) const {
  return capture(fmt::format("redis-cli -p {} {} 2>&1", redisPort, command));
}

std::vector<std::string> Stores::env() const {
  std::vector<std::string> env = redisEnv("127.0.0.1:" + std::to_string(redisPort));
  env.insert(env.end(), {"VOLUNTEER_HOURS_DB_USER=bench", "VOLUNTEER_HOURS_DB_PASS=bench-pass",
                         "VOLUNTEER_HOURS_DB_URL=tcp(127.0.0.1:" + std::to_string(dbPort) + ")",
                         "VOLUNTEER_HOURS_DB_SCHEMA=basquin"});
  return env;
}

Stores::Counters Stores::counters() const {
  // Taking a snapshot is itself work for both servers, so a difference between two snapshots
  // includes a little of their own cost.
  std::string db = sql("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_stmt_execute')");
  return {statValue(redis("INFO stats"), "total_commands_processed"), statValue(db, "Questions"),
          statValue(db, "Com_stmt_execute")};
}

}  // namespace bench
