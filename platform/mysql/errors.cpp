/*
 * Supplies the two error categories of the MySQL layer and decides which errors mean that a
 * connection is finished. The layer's own failures and the server or client library numbers live
 * in separate categories, so equal values never compare equal across them.
 */
#include "platform/mysql/errors.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

#include <string>

#include "platform/core/error_category.hpp"

namespace platform::mysql {
namespace {

class ServerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql-server"; }
  // Gives only the number; the server's own wording travels in the text of the Error built by the
  // connection code.
  std::string message(int ev) const override { return "mysql error " + std::to_string(ev); }
};

}  // namespace

const boost::system::error_category& category() {
  // One shared instance, created on first use: error codes refer to their category by address, so
  // it must outlive them.
  static const ErrorCategory<errc> c(
      "mysql", "mysql error",
      {{errc::no_rows, "no rows in result set"},
       {errc::conversion, "column conversion failed"},
       {errc::arguments, "wrong number of statement parameters"},
       {errc::bad_config, "invalid database connection settings"},
       {errc::tx_done, "transaction has already been committed or rolled back"},
       {errc::tx_busy, "transaction is busy with another statement"},
       {errc::tx_abandoned, "transaction abandoned after a cancelled statement"},
       {errc::empty_handle, "database handle is empty"}});
  return c;
}

boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

const boost::system::error_category& serverCategory() {
  static const ServerCategory c;
  return c;
}

const Error& noRows() {
  static const Error e(errc::no_rows);
  return e;
}

bool connectionFailure(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || number == ER_CONNECTION_KILLED ||
         number == ER_SERVER_SHUTDOWN || number == 4031 /* idle client disconnected by the server */;
}

bool connectionFailure(const Error& err) {
  // The category is tested before the number, since a value from another category has a different
  // meaning. Requiring a positive value keeps a negative one from wrapping in the cast. Error 2013
  // passes; 1062, a duplicate key, leaves the connection usable.
  return err && err.code().category() == serverCategory() && err.code().value() > 0 &&
         connectionFailure(static_cast<unsigned>(err.code().value()));
}

}  // namespace platform::mysql
