// Helpers for the MySQL tests: a pool configuration for a test server and a way to run a coroutine to its
// end on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <vector>

#include "platform/mysql/mysql.hpp"
#include "support/servers.hpp"

namespace mysqltest {

inline std::string tcpUrl(const testsupport::MariaDbServer& db) {
  return "tcp(127.0.0.1:" + std::to_string(db.port()) + ")";
}

inline platform::mysql::ConnectConfig configFor(const testsupport::MariaDbServer& db,
                                                const std::string& schemaOptions = "") {
  auto [config, err] =
      platform::mysql::makeConfig(db.user(), db.password(), tcpUrl(db), db.database() + schemaOptions);
  if (err) throw std::runtime_error(err.message());
  return config;
}

// Runs the coroutine made by `make` on an io_context served by `threads` threads; gives its result.
template <class Make>
auto run(Make make, int threads = 1) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return future.get();
}

}  // namespace mysqltest
