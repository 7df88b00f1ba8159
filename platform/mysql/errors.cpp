#include "platform/mysql/errors.hpp"

#include <string>

namespace platform::mysql {
namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::no_rows:
        return "no rows in result set";
      case errc::conversion:
        return "column conversion failed";
      case errc::arguments:
        return "wrong number of statement parameters";
      case errc::bad_config:
        return "invalid database connection settings";
      case errc::tx_done:
        return "transaction has already been committed or rolled back";
      case errc::tx_busy:
        return "transaction is busy with another statement";
      case errc::tx_abandoned:
        return "transaction abandoned after a cancelled statement";
      case errc::empty_handle:
        return "database handle is empty";
    }
    return "mysql error " + std::to_string(ev);
  }
};

class ServerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mysql-server"; }
  std::string message(int ev) const override { return "mysql error " + std::to_string(ev); }
};

}  // namespace

const boost::system::error_category& category() {
  static const Category c;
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
