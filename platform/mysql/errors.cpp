#include "platform/mysql/errors.hpp"

#include <string>

#include "platform/core/error_category.hpp"

namespace platform::mysql {
namespace {

class ServerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql-server"; }
  std::string message(int ev) const override { return "mysql error " + std::to_string(ev); }
};

}  // namespace

const boost::system::error_category& category() {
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

}  // namespace platform::mysql
