// Where and how to connect. The settings are kept as separate fields from the start: a password holding
// "@", ":" or "/" is never joined into one text and parsed apart again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform::mysql {

struct Address {
  enum class Kind { tcp, unix_socket };
  Kind kind = Kind::tcp;
  std::string host;  // tcp: a name or an IP literal (IPv6 without brackets)
  uint16_t port = 3306;
  std::string path;  // unix_socket
};

struct ConnectConfig {
  std::string user;
  std::string password;
  Address address;
  std::string database;  // may be empty: no default schema
  // Options; each has a key in the schema text, see parseSchema.
  bool tls = false;   // "tls": verified TLS (system trust store unless tlsCa is set)
  std::string tlsCa;  // "tls-ca": a PEM file of trusted authorities; implies tls
  // A stalled server must not hold a request for ever; "0" in the schema options waits without a bound.
  std::chrono::milliseconds connectTimeout{5000};  // "timeout"
  std::chrono::milliseconds readTimeout{8000};     // "readTimeout"
  std::chrono::milliseconds writeTimeout{8000};    // "writeTimeout"
  std::string charset = "utf8mb4";                 // "charset"
  std::string collation;                           // "collation"; empty: the character set's default
  uint32_t maxAllowedPacket = 0;                   // "maxAllowedPacket"; 0: the library's default
  // Options of the common data-source form that mean nothing to this client (parseTime, loc, ...): kept
  // out of the connection and named in one warning when the pool first connects.
  std::vector<std::string> ignoredOptions;
};

// "tcp(host:port)", "tcp(host)" (port 3306), "tcp([::1]:3306)" or "unix(/path/to/socket)". A bare
// "host:port" is refused: the protocol must be named.
Result<Address> parseAddress(std::string_view text);

// "name" or "name?key=value&key=value" into the database name and the options of config. Values are
// percent-decoded. Honoured keys: tls (true, false; the unverified forms are refused), tls-ca, timeout,
// readTimeout, writeTimeout (durations such as 5s, 500ms, 1m30s), charset (one name, or a list whose
// first name is used), collation, maxAllowedPacket. Other options of the common data-source form that
// have no meaning here go to config.ignoredOptions. Malformed text (an empty key included), a key given
// twice and a bad value of an honoured key are errors.
Error parseSchema(std::string_view text, ConnectConfig& config);

// The whole configuration from the four separate settings.
Result<ConnectConfig> makeConfig(std::string user, std::string password, std::string_view url,
                                 std::string_view schema);

// "1m30s", "500ms", "2.5s", "0" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace platform::mysql
