#include "support/stores.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

namespace bench {
namespace fs = std::filesystem;

std::string capture(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

namespace {
double statValue(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + R"([:\t ]+(\d+))")))
    throw std::runtime_error("no " + name + " in: " + text);
  return std::stod(m[1]);
}
}  // namespace

Stores::Stores(const fs::path& dir, const fs::path& source, const std::vector<std::string>& fixtures)
    : dir_(dir) {
  redis_ =
      std::make_unique<Child>(std::vector<std::string>{"redis-server", "--port", std::to_string(redisPort),
                                                       "--bind", "127.0.0.1", "--dir", dir.string(), "--save",
                                                       "", "--appendonly", "no", "--maxclients", "4000"},
                              std::vector<std::string>{}, (dir / "redis.log").string());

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
  if (::geteuid() == 0) argv.push_back("--user=root");
  db_ = std::make_unique<Child>(argv, std::vector<std::string>{}, (dir / "mariadbd.log").string());
  if (!waitForPort(redisPort) || !waitForPort(dbPort, 60000))
    throw std::runtime_error("stores did not start (logs in " + dir.string() + ")");

  sql("CREATE DATABASE basquin; CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench-pass'; "
      "GRANT ALL ON basquin.* TO 'bench'@'127.0.0.1';");
  shell(fmt::format("mariadb --no-defaults --socket={} -uroot basquin < {}", socket(),
                    (source / "dev/db/schema.sql").string()));
  for (const auto& fixture : fixtures)
    shell(fmt::format("mariadb --no-defaults --socket={} -uroot basquin < {}", socket(),
                      (source / fixture).string()));
  // The service reads its bucket sizes at start; a raised "global" keeps the limiter out of the figures.
  redis("SET foodbank:client:ratelimiter:limit:global 1000000000");
}

std::string Stores::sql(const std::string& statements) const {
  return capture(
      fmt::format("mariadb --no-defaults --socket={} -uroot -N -e \"{}\" 2>&1", socket(), statements));
}

std::string Stores::redis(const std::string& command) const {
  return capture(fmt::format("redis-cli -p {} {} 2>&1", redisPort, command));
}

std::vector<std::string> Stores::env() const {
  return {"redisAddr=127.0.0.1:" + std::to_string(redisPort), "skipTLS=true", "VOLUNTEER_HOURS_DB_USER=bench",
          "VOLUNTEER_HOURS_DB_PASS=bench-pass",
          "VOLUNTEER_HOURS_DB_URL=tcp(127.0.0.1:" + std::to_string(dbPort) + ")",
          "VOLUNTEER_HOURS_DB_SCHEMA=basquin",
          // the mail set-up needs a port at start; the routes measured here send no mail
          "VolunteerSMTPHost=127.0.0.1", "VolunteerSMTPPort=25"};
}

Stores::Counters Stores::counters() const {
  std::string db = sql("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_stmt_execute')");
  return {statValue(redis("INFO stats"), "total_commands_processed"), statValue(db, "Questions"),
          statValue(db, "Com_stmt_execute")};
}

}  // namespace bench
