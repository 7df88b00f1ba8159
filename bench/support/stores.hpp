// Throw-away redis-server and mariadbd for the benchmarks of the built service: one temp folder, free
// loopback ports, the schema and the chosen fixtures loaded, a database user "bench" (password
// "bench-pass"), and the counters that give store round trips per request.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bench.hpp"

namespace bench {

class Stores {
 public:
  // `fixtures` are SQL files under `source` loaded after dev/db/schema.sql, in order.
  Stores(const std::filesystem::path& dir, const std::filesystem::path& source,
         const std::vector<std::string>& fixtures);

  std::string sql(const std::string& statements) const;
  std::string redis(const std::string& command) const;
  std::string socket() const { return (dir_ / "mariadbd.sock").string(); }
  // The environment that points basquin (or this process) at these stores.
  std::vector<std::string> env() const;

  // Commands Redis has served and statements MariaDB has run so far.
  struct Counters {
    double redisCommands = 0, dbQuestions = 0, dbExecutes = 0;
    Counters operator-(const Counters& o) const {
      return {redisCommands - o.redisCommands, dbQuestions - o.dbQuestions, dbExecutes - o.dbExecutes};
    }
  };
  Counters counters() const;

  int redisPort = freePort();
  int dbPort = freePort();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> redis_, db_;
};

}  // namespace bench
