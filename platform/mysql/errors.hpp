// Errors of the MySQL access layer. Failures reported by the server or the client library keep their
// number in serverCategory() (1062 for a duplicate key, 2013 for a connection lost during a query), so a
// caller can test `err.is(mysql::serverError(1062))`. The layer's own failures use errc, among them the
// no-rows result of queryRow: `err.is(mysql::errc::no_rows)`.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

#include "platform/core/error.hpp"

namespace platform::mysql {

enum class errc {
  no_rows = 1,   // queryRow found nothing
  conversion,    // a column could not be read as the type asked for
  arguments,     // the parameters do not match the statement's placeholders
  bad_config,    // the connection settings cannot be used
  tx_done,       // the transaction was already committed or rolled back
  tx_busy,       // another statement of the same transaction is still running
  tx_abandoned,  // a statement of the transaction was cancelled; only a rollback is possible
  empty_handle,  // a default-constructed pool or transaction was used
};

const boost::system::error_category& category();
boost::system::error_code make_error_code(errc e);

// The numbered errors of the server (1000-1999, 3000 and up) and of the client library (2000-2999).
const boost::system::error_category& serverCategory();
inline boost::system::error_code serverError(int number) {
  return {number, serverCategory()};
}

// The no-rows error value, the one queryRow gives when no row matched.
const Error& noRows();

// Numbers after which a connection is of no further use: every client library error (2000-2999: the
// server cannot be reached, went away, the connection was lost), a killed connection, a server shutting
// down, an idle client disconnected by the server.
bool connectionFailure(unsigned number);
// An error with such a number: the server could not be reached, or its connection went away in the call.
bool connectionFailure(const Error& err);

}  // namespace platform::mysql

template <>
struct boost::system::is_error_code_enum<platform::mysql::errc> : std::true_type {};
