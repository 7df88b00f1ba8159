// Error identities of the Redis client. Test them with Error::is(Errc::...).
#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

#include "platform/core/error.hpp"

namespace platform::redis {

enum class Errc {
  nil = 1,     // the key does not exist; the text is "redis: nil"
  server,      // an error reply; the text is the server's
  network,     // connecting, TLS, reading or writing failed; the text says which and why
  protocol,    // the server sent something that is not RESP2
  overloaded,  // too many commands already wait for one server
  redirects,   // more cluster redirections than allowed
  timeout,     // the context's deadline passed, or the server took longer than a time-out allows
  cancelled,   // the waiting coroutine was cancelled
  closed,      // the client was closed
};

const boost::system::error_category& category();
inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), category()};
}

// The not-found result.
platform::Error nilError();

}  // namespace platform::redis

template <>
struct boost::system::is_error_code_enum<platform::redis::Errc> : std::true_type {};
