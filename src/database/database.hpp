// The service's two MySQL pools: the main database (writes, transactions, the health check) and the read
// database (normally a replica), each made from its environment variables on first use and kept until
// exit. Reads fall back to the main pool while the read pool cannot be had, and while the read database
// cannot be reached (a read that finds it gone is run again on the main pool; it is tried again each
// second in the background, and reads return to it once it answers).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/mysql/mysql.hpp"

namespace database {

using namespace std::chrono_literals;

inline const platform::mysql::PoolOptions MAIN_DB_POOL{.maxOpen = 10, .maxIdle = 10, .maxLifetime = 180s};
inline const platform::mysql::PoolOptions READ_DB_POOL{.maxOpen = 20, .maxIdle = 20, .maxLifetime = 180s};

// The read pool when readOnly is set and it can be had (else the main pool, with a log line at most once a
// minute that counts the reads sent to the main pool since the last one); the main pool otherwise. The error
// is set only when the main pool is needed and cannot be made. While the read database cannot be reached
// the read pool sends its statements to the main pool, with one WARN line a minute.
platform::Result<platform::mysql::Pool> GetDB(bool readOnly);

// A transaction on the main pool; the caller commits or rolls back (dropping it rolls back).
boost::asio::awaitable<platform::Result<platform::mysql::Tx>> GetTx(
    const platform::Context& ctx = platform::Context::background());

// Pings the main pool, making it first if needed.
boost::asio::awaitable<platform::Error> CheckDatabaseConnection(
    const platform::Context& ctx = platform::Context::background());

namespace internal {
platform::Error connectToDB();
platform::Error connectToReadDB();
// Forgets both pools (and when the fall-back line was last written) so a test can start again from unset
// variables.
void resetForTesting();
}  // namespace internal

}  // namespace database
