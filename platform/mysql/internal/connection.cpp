#include "platform/mysql/internal/connection.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/mysql/internal/loop.hpp"

namespace platform::mysql::detail {
namespace asio = boost::asio;

namespace {

// The library's suspended calls run on this stack; room for OpenSSL's handshake and for sanitizer
// interceptors, which also run there.
constexpr size_t kCallStack = 256 * 1024;

unsigned secondsCeil(std::chrono::milliseconds ms) {
  return static_cast<unsigned>((ms.count() + 999) / 1000);
}

Error makeError(unsigned number, const char* sqlstate, const char* text) {
  if (number == 0) number = CR_UNKNOWN_ERROR;
  return Error(serverError(static_cast<int>(number)),
               fmt::format("Error {} ({}): {}", number, sqlstate && *sqlstate ? sqlstate : "HY000",
                           text && *text ? text : "unknown error"));
}

// A socket the library owns, registered with the reactor for one wait and handed back unclosed.
struct Borrowed {
  asio::posix::stream_descriptor descriptor;
  Borrowed(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
  ~Borrowed() {
    if (descriptor.is_open()) descriptor.release();
  }
};

// The library gives each step of the TLS handshake only a few milliseconds, waiting in place rather than
// yielding, and reports the timeout as a handshake error. A server busy for longer than that is not a
// refusal, so such a connect is tried again within the connect timeout.
bool handshakeTimedOut(MYSQL* m) {
  return mysql_errno(m) == CR_SSL_CONNECTION_ERROR && std::strstr(mysql_error(m), std::strerror(ETIMEDOUT));
}
constexpr auto kHandshakeRetryPause = std::chrono::milliseconds(50);

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Connection::Connection(size_t statementCache, const Lane& lane)
    : socket_(lane), timer_(lane), statementCache_(statementCache) {}

Connection::~Connection() {
  // Only reached without close() at exit or after a failure inside the library; nothing is sent.
  if (socket_.is_open()) socket_.release();
  if (mysql_) mysql_close(mysql_);
  for (auto& s : lru_) mysql_stmt_close(s.stmt);
}

template <class Start, class Continue>
asio::awaitable<void> Connection::drive(Start start, Continue cont) {
  int status = start();
  checkSocket();
  while (status != 0) {
    int ready = co_await wait(status);
    status = cont(ready);
    checkSocket();
  }
}

void Connection::checkSocket() {
  // After a fatal error the library closes its socket itself. Drop the reactor's registration at once,
  // before this thread can open another socket under the same number.
  if (connected_ && (mysql_ == nullptr || mysql_get_socket(mysql_) != socket_.native_handle())) {
    socket_.release();
    connected_ = false;
    broken_ = true;
  }
}

asio::awaitable<int> Connection::wait(int status) {
  std::optional<Borrowed> borrowed;
  asio::posix::stream_descriptor* socket = &socket_;
  if (!connected_) {
    int fd = mysql_get_socket(mysql_);
    if (fd < 0) co_return status & ~MYSQL_WAIT_TIMEOUT;
    borrowed.emplace(socket_.get_executor(), fd);
    socket = &borrowed->descriptor;
  }
  if (status & MYSQL_WAIT_TIMEOUT)
    timer_.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));

  // Waits for the first of the events the library asked for, then cancels the others; completes once
  // every wait has finished so the socket and timer are idle for the next call.
  int ready = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [this, socket, status](auto completion) {
        struct State {
          decltype(completion) handler;
          int pending = 0;
          int ready = 0;
        };
        auto state = std::make_shared<State>(State{std::move(completion)});
        auto done = [this, socket, state](int event) {
          if (event != 0 && state->ready == 0) {
            state->ready = event;
            socket->cancel();
            timer_.cancel();
          }
          if (--state->pending == 0) std::move(state->handler)(state->ready);
        };
        auto waitFor = [&](asio::posix::descriptor_base::wait_type type, int event) {
          ++state->pending;
          socket->async_wait(type, [done, event](boost::system::error_code ec) { done(ec ? 0 : event); });
        };
        if (status & MYSQL_WAIT_READ) waitFor(asio::posix::descriptor_base::wait_read, MYSQL_WAIT_READ);
        if (status & MYSQL_WAIT_WRITE) waitFor(asio::posix::descriptor_base::wait_write, MYSQL_WAIT_WRITE);
        if (status & MYSQL_WAIT_EXCEPT) waitFor(asio::posix::descriptor_base::wait_error, MYSQL_WAIT_EXCEPT);
        if (status & MYSQL_WAIT_TIMEOUT) {
          ++state->pending;
          timer_.async_wait([done](boost::system::error_code ec) { done(ec ? 0 : MYSQL_WAIT_TIMEOUT); });
        }
        if (state->pending == 0) {
          ++state->pending;
          done(0);
        }
      },
      asio::use_awaitable);
  // Nothing came (every wait failed): let the library try its I/O and report what it finds.
  co_return ready != 0 ? ready : (status & ~MYSQL_WAIT_TIMEOUT);
}

Error Connection::noteError(Error err, unsigned number) {
  if (connectionFailure(number)) broken_ = true;
  return err;
}

Error Connection::connectionError() {
  unsigned number = mysql_errno(mysql_);
  return noteError(makeError(number, mysql_sqlstate(mysql_), mysql_error(mysql_)), number);
}

Error Connection::statementError(MYSQL_STMT* stmt) {
  unsigned number = mysql_stmt_errno(stmt);
  return noteError(makeError(number, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt)), number);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(const ConnectConfig& config,
                                                                      size_t statementCache, Lane lane) {
  using Out = Result<std::unique_ptr<Connection>>;
  // Names are resolved here, off the lane thread's critical path, so the library never blocks in a lookup.
  // With TLS the library needs the name itself to check the certificate against it.
  std::vector<std::string> hosts;
  const Address& address = config.address;
  if (address.kind == Address::Kind::tcp && !config.tls && !isIpLiteral(address.host)) {
    asio::ip::tcp::resolver resolver(lane);
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Out{nullptr,
                    Error(ec, fmt::format("Error {} (HY000): lookup of database host \"{}\" failed: {}",
                                          CR_UNKNOWN_HOST, address.host, ec.message()))};
    for (const auto& entry : found) {
      std::string ip = entry.endpoint().address().to_string();
      if (std::find(hosts.begin(), hosts.end(), ip) == hosts.end()) hosts.push_back(ip);
    }
  } else {
    hosts.push_back(address.kind == Address::Kind::tcp ? address.host : std::string("localhost"));
  }

  Error last;
  const Clock::time_point deadline = Clock::now() + config.connectTimeout;
  for (auto next = hosts.begin(); next != hosts.end();) {
    const std::string& host = *next;
    std::unique_ptr<Connection> conn(new Connection(statementCache, lane));
    conn->mysql_ = mysql_init(nullptr);
    if (conn->mysql_ == nullptr)
      co_return Out{nullptr, makeError(CR_OUT_OF_MEMORY, "HY000", "out of memory")};
    MYSQL* m = conn->mysql_;
    size_t stack = kCallStack;
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &stack);
    unsigned protocol = address.kind == Address::Kind::tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // The server may not make the client read local files.
    unsigned localInfile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, config.charset.c_str());
    // Both names were checked to be plain names, so the statement is exactly these two words.
    std::string setNames;
    if (!config.collation.empty()) {
      setNames = fmt::format("SET NAMES {} COLLATE {}", config.charset, config.collation);
      mysql_optionsv(m, MYSQL_INIT_COMMAND, setNames.c_str());
    }
    if (config.maxAllowedPacket > 0) {
      unsigned long packet = config.maxAllowedPacket;
      mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
    }
    if (unsigned s = secondsCeil(config.connectTimeout)) mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    if (unsigned s = secondsCeil(config.readTimeout)) mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
    if (unsigned s = secondsCeil(config.writeTimeout)) mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    if (config.tls) {
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      if (!config.tlsCa.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, config.tlsCa.c_str());
    }
    const char* socketPath = address.kind == Address::Kind::unix_socket ? address.path.c_str() : nullptr;
    const char* database = config.database.empty() ? nullptr : config.database.c_str();
    MYSQL* ret = nullptr;
    co_await conn->drive(
        [&] {
          return mysql_real_connect_start(&ret, m, host.c_str(), config.user.c_str(), config.password.c_str(),
                                          database, address.port, socketPath, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); });
    if (ret == nullptr) {
      // The destructor frees the handle; nothing is connected.
      last = conn->connectionError();
      if (config.tls && handshakeTimedOut(m) && Clock::now() + kHandshakeRetryPause < deadline) {
        asio::steady_timer pause(lane, kHandshakeRetryPause);
        co_await pause.async_wait(asio::use_awaitable);
      } else {
        ++next;
      }
      continue;
    }
    conn->connected_ = true;
    // A server that vanishes without a reset is noticed even on an idle pooled connection (probes after a
    // minute of silence rather than the kernel's two hours).
    if (address.kind == Address::Kind::tcp) {
      int fd = mysql_get_socket(m), on = 1, idle = 60, interval = 15, probes = 4;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    conn->socket_.assign(mysql_get_socket(m));
    conn->created_ = Clock::now();
    co_return Out{std::move(conn), {}};
  }
  co_return Out{nullptr, last};
}

bool Connection::looksAlive() const {
  if (!connected_ || broken_) return false;
  char byte;
  ssize_t n = ::recv(mysql_get_socket(mysql_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // An idle connection has nothing to read: an end of stream, an error packet or a socket error all mean
  // the server has gone or dropped it.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

unsigned long Connection::serverThreadId() const {
  return mysql_ ? mysql_thread_id(mysql_) : 0;
}

asio::awaitable<void> Connection::closeStatement(MYSQL_STMT* stmt) {
  // On a broken connection nothing is sent, but the statement's memory is still ours to free.
  my_bool ret = 0;
  co_await drive([&] { return mysql_stmt_close_start(&ret, stmt); },
                 [&](int ready) { return mysql_stmt_close_cont(&ret, stmt, ready); });
}

asio::awaitable<void> Connection::forget(MYSQL_STMT* stmt) {
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->stmt == stmt) {
      statements_.erase(it->sql);
      lru_.erase(it);
      break;
    }
  }
  co_await closeStatement(stmt);
}

asio::awaitable<Result<MYSQL_STMT*>> Connection::prepare(const std::string& sql, bool& cached) {
  cached = false;
  if (statementCache_ > 0) {
    if (auto it = statements_.find(sql); it != statements_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      cached = true;
      co_return Result<MYSQL_STMT*>{it->second->stmt, {}};
    }
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Result<MYSQL_STMT*>{nullptr, connectionError()};
  my_bool on = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  int ret = 0;
  co_await drive([&] { return mysql_stmt_prepare_start(&ret, stmt, sql.data(), sql.size()); },
                 [&](int ready) { return mysql_stmt_prepare_cont(&ret, stmt, ready); });
  if (ret != 0) {
    Error err = statementError(stmt);
    co_await closeStatement(stmt);
    co_return Result<MYSQL_STMT*>{nullptr, err};
  }
  if (statementCache_ > 0) {
    lru_.push_front({sql, stmt});
    statements_.emplace(lru_.front().sql, lru_.begin());
    cached = true;
    while (lru_.size() > statementCache_) {
      MYSQL_STMT* old = lru_.back().stmt;
      statements_.erase(lru_.back().sql);
      lru_.pop_back();
      co_await closeStatement(old);
    }
  }
  co_return Result<MYSQL_STMT*>{stmt, {}};
}

namespace {

ColumnType columnType(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnType::integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnType::real;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnType::decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColumnType::temporal;
    case MYSQL_TYPE_NULL:
      return ColumnType::null;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColumnType::bytes;
    default:
      return f.charsetnr == 63 ? ColumnType::bytes : ColumnType::text;  // 63: the binary character set
  }
}

// Where one column of the current row lands.
struct Slot {
  int64_t integer = 0;
  double real = 0;
  std::string text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

}  // namespace

asio::awaitable<Error> Connection::storeRows(MYSQL_STMT* stmt, Rows& rows) {
  int ret = 0;
  co_await drive([&] { return mysql_stmt_store_result_start(&ret, stmt); },
                 [&](int ready) { return mysql_stmt_store_result_cont(&ret, stmt, ready); });
  if (ret != 0) co_return statementError(stmt);

  // The statement's own field list: store_result has filled in each column's longest value.
  unsigned count = mysql_stmt_field_count(stmt);
  const MYSQL_FIELD* fields = stmt->fields;
  auto columns = std::make_shared<std::vector<Column>>(count);
  std::vector<Slot> slots(count);
  std::vector<MYSQL_BIND> binds(count);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    Column& c = (*columns)[i];
    c.name.assign(f.name, f.name_length);
    c.type = columnType(f);
    c.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    c.nullable = (f.flags & NOT_NULL_FLAG) == 0;
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &slots[i].isNull;
    b.error = &slots[i].error;
    b.length = &slots[i].length;
    if (c.type == ColumnType::integer) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &slots[i].integer;
      b.is_unsigned = c.isUnsigned;
    } else if (c.type == ColumnType::real) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &slots[i].real;
    } else {
      // Decimals and dates come as text; their binary length says nothing about their text length.
      size_t size = f.max_length;
      if (c.type == ColumnType::decimal || c.type == ColumnType::temporal) size = std::max<size_t>(size, 80);
      slots[i].text.resize(std::max<size_t>(size, 1));
      b.buffer_type = c.type == ColumnType::bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = slots[i].text.data();
      b.buffer_length = slots[i].text.size();
    }
  }
  Error err;
  if (count > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) err = statementError(stmt);

  std::vector<Row> out;
  out.reserve(mysql_stmt_num_rows(stmt));
  while (!err) {
    int rc = mysql_stmt_fetch(stmt);  // from the stored result: no I/O
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      err = statementError(stmt);
      break;
    }
    std::vector<Value> values(count);
    for (unsigned i = 0; i < count; ++i) {
      Slot& s = slots[i];
      const Column& c = (*columns)[i];
      if (s.isNull) continue;
      if (c.type == ColumnType::integer) {
        if (c.isUnsigned)
          values[i] = static_cast<uint64_t>(s.integer);
        else
          values[i] = s.integer;
      } else if (c.type == ColumnType::real) {
        values[i] = s.real;
      } else if (s.length > s.text.size()) {
        // Longer than the buffer (a text form longer than guessed): fetch the whole value.
        std::string whole(s.length, '\0');
        MYSQL_BIND b = binds[i];
        unsigned long length = 0;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        b.length = &length;
        if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) {
          err = statementError(stmt);
          break;
        }
        whole.resize(std::min<unsigned long>(length, whole.size()));
        values[i] = std::move(whole);
      } else {
        values[i] = std::string(s.text.data(), s.length);
      }
    }
    out.emplace_back(columns, std::move(values));
  }
  // The whole result was read by store_result, so freeing it does no I/O.
  mysql_stmt_free_result(stmt);
  if (!err) rows = Rows(columns, std::move(out));
  co_return err;
}

asio::awaitable<Error> Connection::drainResults(MYSQL_STMT* stmt) {
  // A CALL ends with a status result after its result sets; read everything so the connection is in step.
  while (mysql_stmt_more_results(stmt)) {
    int ret = 0;
    co_await drive([&] { return mysql_stmt_next_result_start(&ret, stmt); },
                   [&](int ready) { return mysql_stmt_next_result_cont(&ret, stmt, ready); });
    if (ret > 0) co_return statementError(stmt);
    if (ret < 0) break;
    if (mysql_stmt_field_count(stmt) > 0) {
      Rows ignored;
      if (Error err = co_await storeRows(stmt, ignored)) co_return err;
    }
  }
  co_return Error{};
}

asio::awaitable<Outcome> Connection::run(const Request& request) {
  Outcome out;
  bool cached = false;
  auto prepared = co_await prepare(request.sql, cached);
  if (prepared.err) {
    out.err = prepared.err;
    co_return out;
  }
  MYSQL_STMT* stmt = prepared.value;
  auto finish = [&]() -> asio::awaitable<void> {
    if (!cached) co_await closeStatement(stmt);
  };

  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != request.params.size()) {
    out.err = Error(errc::arguments, fmt::format("statement has {} placeholders but {} parameters were given",
                                                 expected, request.params.size()));
    co_await finish();
    co_return out;
  }
  std::vector<MYSQL_BIND> binds(expected);
  for (size_t i = 0; i < expected; ++i) {
    const Param& p = request.params[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind) {
      case Param::Kind::null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Param::Kind::int64:
      case Param::Kind::boolean:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&p.i);
        break;
      case Param::Kind::uint64:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(&p.u);
        b.is_unsigned = 1;
        break;
      case Param::Kind::real:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.d);
        break;
      case Param::Kind::text:
      case Param::Kind::bytes:
        b.buffer_type = p.kind == Param::Kind::text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(p.s.data());
        b.buffer_length = p.s.size();
        break;
    }
  }
  if (expected > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    out.err = statementError(stmt);
    co_await finish();
    co_return out;
  }
  int ret = 0;
  co_await drive([&] { return mysql_stmt_execute_start(&ret, stmt); },
                 [&](int ready) { return mysql_stmt_execute_cont(&ret, stmt, ready); });
  if (ret != 0) {
    out.err = statementError(stmt);
    if (mysql_stmt_errno(stmt) == ER_UNKNOWN_STMT_HANDLER && cached && !broken_) {
      co_await forget(stmt);
      co_return out;
    }
    co_await finish();
    co_return out;
  }
  if (mysql_stmt_field_count(stmt) > 0) {
    out.err = co_await storeRows(stmt, out.rows);
  } else {
    out.exec.rowsAffected = mysql_stmt_affected_rows(stmt);
    out.exec.lastInsertId = mysql_stmt_insert_id(stmt);
  }
  if (!out.err && mysql_stmt_more_results(stmt)) out.err = co_await drainResults(stmt);
  co_await finish();
  co_return out;
}

asio::awaitable<Error> Connection::ping() {
  int ret = 0;
  co_await drive([&] { return mysql_ping_start(&ret, mysql_); },
                 [&](int ready) { return mysql_ping_cont(&ret, mysql_, ready); });
  co_return ret != 0 ? connectionError() : Error{};
}

asio::awaitable<Error> Connection::command(std::string_view sql) {
  int ret = 0;
  co_await drive([&] { return mysql_real_query_start(&ret, mysql_, sql.data(), sql.size()); },
                 [&](int ready) { return mysql_real_query_cont(&ret, mysql_, ready); });
  co_return ret != 0 ? connectionError() : Error{};
}

asio::awaitable<Error> Connection::commit() {
  my_bool ret = 0;
  co_await drive([&] { return mysql_commit_start(&ret, mysql_); },
                 [&](int ready) { return mysql_commit_cont(&ret, mysql_, ready); });
  co_return ret != 0 ? connectionError() : Error{};
}

asio::awaitable<Error> Connection::rollback() {
  my_bool ret = 0;
  co_await drive([&] { return mysql_rollback_start(&ret, mysql_); },
                 [&](int ready) { return mysql_rollback_cont(&ret, mysql_, ready); });
  co_return ret != 0 ? connectionError() : Error{};
}

asio::awaitable<void> Connection::close() {
  if (mysql_ == nullptr) co_return;
  // The library closes its socket inside the call: stop the reactor's use of it first.
  if (socket_.is_open()) socket_.release();
  connected_ = false;
  MYSQL* m = mysql_;
  co_await drive([&] { return mysql_close_start(m); }, [&](int ready) { return mysql_close_cont(m, ready); });
  mysql_ = nullptr;
  // The statements were detached from the connection by the close; only their memory is left.
  for (auto& s : lru_) mysql_stmt_close(s.stmt);
  lru_.clear();
  statements_.clear();
}

}  // namespace platform::mysql::detail
