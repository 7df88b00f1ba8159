// Where and how to connect. The settings are kept as separate fields from the start: a password holding
// "@", ":" or "/" is never joined into one text and parsed apart again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
  std::chrono::milliseconds connectTimeout{0};  // "timeout"; 0 leaves the library's default
  std::chrono::milliseconds readTimeout{0};     // "readTimeout"; 0 waits as long as it takes
  std::chrono::milliseconds writeTimeout{0};    // "writeTimeout"
  std::string charset = "utf8mb4";              // "charset"
};

// "tcp(host:port)", "tcp(host)" (port 3306), "tcp([::1]:3306)" or "unix(/path/to/socket)". A bare
// "host:port" is refused: the protocol must be named.
Result<Address> parseAddress(std::string_view text);

// "name" or "name?key=value&key=value" into the database name and the options of config. Values are
// percent-decoded. Known keys: tls (true, false; the unverified forms are refused), tls-ca, timeout,
// readTimeout, writeTimeout (durations such as 5s, 500ms, 1m30s), charset. Any other key is an error.
Error parseSchema(std::string_view text, ConnectConfig& config);

// The whole configuration from the four separate settings.
Result<ConnectConfig> makeConfig(std::string user, std::string password, std::string_view url,
                                 std::string_view schema);

// "1m30s", "500ms", "2.5s", "0" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace platform::mysql
