// Where an outgoing request goes: the parts of an absolute http(s) URL that the client needs to open a
// connection, key its pool and write the request line.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::httpclient {

struct Target {
  bool tls = false;
  std::string host;  // lower case, IPv6 literals without brackets
  bool hostIsAddress = false;
  std::string port;         // the effective port, in decimal
  std::string hostHeader;   // "host[:port]" as the URL writes it
  std::string requestPath;  // path and query as written, "/" when the path is empty
  std::string poolKey;      // "scheme://host:port": connections are shared per key
};

// Parses an absolute URL. A text that is no URL gives error::invalid_url; a URL of another scheme than
// http or https, or one without a host, gives error::unsupported_scheme.
Result<Target> parseTarget(std::string_view url);

// The URL as it may appear in a log line: a password in it is replaced by "***".
std::string redactURL(std::string_view url);

}  // namespace platform::httpclient
