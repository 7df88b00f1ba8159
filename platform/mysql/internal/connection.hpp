// One MySQL connection driven through Connector/C's non-blocking calls: each call is started, and while
// the library asks to wait, the socket (and the library's timer) is awaited on its lane before the call is
// continued. Used on its lane's thread only.
#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/core/error.hpp"
#include "platform/mysql/config.hpp"
#include "platform/mysql/internal/loop.hpp"
#include "platform/mysql/pool.hpp"

namespace platform::mysql::detail {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(const ConnectConfig& config,
                                                                          size_t statementCache, Lane lane);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement, executed; its rows stored, or its affected rows and insert ID.
  boost::asio::awaitable<Outcome> run(const Request& request);
  boost::asio::awaitable<Error> ping();
  // A fixed command text (START TRANSACTION); never built from input.
  boost::asio::awaitable<Error> command(std::string_view sql);
  boost::asio::awaitable<Error> commit();
  boost::asio::awaitable<Error> rollback();
  // Says goodbye to the server and frees everything; the object is unusable afterwards.
  boost::asio::awaitable<void> close();

  // The connection failed in a way that leaves it unusable (lost, killed, out of step).
  bool broken() const { return broken_; }
  // No unexpected end or data is waiting on the idle socket (the server did not go away meanwhile).
  bool looksAlive() const;
  Clock::time_point created() const { return created_; }
  unsigned long serverThreadId() const;

 private:
  Connection(size_t statementCache, const Lane& lane);

  struct CachedStatement {
    std::string sql;
    MYSQL_STMT* stmt;
  };

  template <class Start, class Continue>
  boost::asio::awaitable<void> drive(Start start, Continue cont);
  boost::asio::awaitable<int> wait(int status);
  void checkSocket();
  Error connectionError();
  Error statementError(MYSQL_STMT* stmt);
  Error noteError(Error err, unsigned number);
  boost::asio::awaitable<Result<MYSQL_STMT*>> prepare(const std::string& sql, bool& cached);
  boost::asio::awaitable<void> closeStatement(MYSQL_STMT* stmt);
  boost::asio::awaitable<void> forget(MYSQL_STMT* stmt);
  boost::asio::awaitable<Error> storeRows(MYSQL_STMT* stmt, Rows& rows);
  boost::asio::awaitable<Error> drainResults(MYSQL_STMT* stmt);

  MYSQL* mysql_ = nullptr;
  bool connected_ = false;
  bool broken_ = false;
  Clock::time_point created_ = Clock::now();
  // Registered with the lane's reactor while connected; connecting and closing wait on a borrowed one,
  // because the library may replace or close its socket inside those calls.
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer timer_;
  size_t statementCache_;
  std::list<CachedStatement> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> statements_;
};

}  // namespace platform::mysql::detail
