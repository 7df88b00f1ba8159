// GET /health: 200 only when Redis and the main database both answer.
#include "platform/log/log.hpp"
#include "database/database.hpp"
#include "redis/redis.hpp"
#include "server.hpp"

namespace basquin {

boost::asio::awaitable<void> HealthCheck_HTTP(platform::http::Exchange& x) {
  if (auto err = co_await redis::CheckRedisConnection(x.ctx)) {
    platform::log::printf("Pod is unhealthy. Redis error: {}\n", err);
    x.status(500);
    co_return;
  }
  if (auto err = co_await database::CheckDatabaseConnection(x.ctx)) {
    platform::log::printf("Pod is unhealthy. Databse error: {}\n", err);
    x.status(500);
    co_return;
  }
  x.status(200);
}

}  // namespace basquin
