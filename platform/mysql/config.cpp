/*
 * Turns the separate connection settings into a ConnectConfig. makeConfig stores the credentials
 * untouched, then has parseAddress read the endpoint and parseSchema split the database name from
 * its options. parseSchema writes into the config as it goes, over the defaults already there, so
 * a failed parse can leave some options applied and the error must be checked before the value is
 * used. Failures found here carry errc::bad_config with a text naming the offending input.
 */
#include "platform/mysql/config.hpp"

#include <fmt/format.h>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <charconv>
#include <cmath>
#include <set>

#include "platform/core/duration.hpp"
#include "platform/mysql/errors.hpp"

namespace platform::mysql {
namespace {

Error configError(std::string text) {
  return Error(errc::bad_config, std::move(text));
}

// An empty result means the text is neither form, which lets the caller tell a bad value from a
// plain false. Mixed spellings such as "tRUE" are not accepted.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Character set names go to the server in the handshake; keep them to the characters real names use.
bool plainName(std::string_view v) {
  // This check also guards the SET NAMES statement, where the connection code inserts the
  // character set and collation names without quoting.
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto out = platform::parseDuration(text);
  // Keeps the message but replaces the code, so callers see errc::bad_config for a malformed
  // duration as for other bad settings.
  if (out.err) out.err = configError(out.err.message());
  return out;
}

Result<Address> parseAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Result<Address>{
        {},
        configError(fmt::format("invalid database address \"{}\": {}; expected tcp(host:port) or unix(/path)",
                                text, why))};
  };
  size_t open = text.find('(');
  if (open == std::string_view::npos || text.empty() || text.back() != ')') return bad("no protocol");
  std::string_view protocol = text.substr(0, open);
  // The opening parenthesis was found and the last character is the closing one, so the length
  // cannot go below zero; "tcp()" gives an empty inner text.
  std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  Address a;
  if (protocol == "unix") {
    if (inner.empty()) return bad("empty socket path");
    a.kind = Address::Kind::unix_socket;
    a.path = std::string(inner);
    return {a, {}};
  }
  if (protocol != "tcp") return bad(fmt::format("unknown protocol \"{}\"", protocol));
  std::string_view host = inner, port;
  if (!inner.empty() && inner.front() == '[') {
    size_t close = inner.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    // The brackets are dropped from the stored host: "[::1]:3307" gives host "::1" and port
    // "3307".
    host = inner.substr(1, close - 1);
    std::string_view rest = inner.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("text after ]");
      port = rest.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (size_t colon = inner.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets is ambiguous: "::1:3306" could be an address alone or
    // an address with a port.
    if (inner.find(':') != colon) return bad("an IPv6 address needs brackets");
    host = inner.substr(0, colon);
    port = inner.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  a.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole port text, so "3306x" fails as well as "0" and "70000". The
    // range test comes before the narrowing to 16 bits, which would turn 70000 into 4464.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad(fmt::format("invalid port \"{}\"", port));
    a.port = static_cast<uint16_t>(value);
  }
  return {a, {}};
}

Error parseSchema(std::string_view text, ConnectConfig& config) {
  size_t q = text.find('?');
  // Without a question mark the whole text is the name. The name is taken as written;
  // percent-decoding applies to the options alone.
  config.database = std::string(text.substr(0, q));
  if (q == std::string_view::npos) return {};
  std::string_view query = text.substr(q + 1);
  if (query.empty()) return {};
  // Checked first: the decoding view below throws on what this refuses.
  if (!boost::urls::parse_query(query))
    return configError(fmt::format("invalid database options \"{}\"", query));
  boost::urls::encoding_opts opts;
  // A plus sign stays a plus sign in values, so a file path given to tls-ca may contain one; a
  // space is written as %20.
  opts.space_as_plus = false;
  std::set<std::string> seen;
  for (auto param : boost::urls::params_view(boost::urls::string_view(query.data(), query.size()), opts)) {
    std::string key = param.key;
    std::string value = param.value;
    // Keys are compared after decoding, so "tls" and "tl%73" count as the same option. Ignored
    // options may not repeat either.
    if (!seen.insert(key).second) return configError(fmt::format("database option \"{}\" given twice", key));
    auto badValue = [&](std::string_view why = {}) {
      return configError(fmt::format("invalid value \"{}\" for database option \"{}\"{}", value, key, why));
    };
    if (key == "tls") {
      if (value == "skip-verify" || value == "preferred")
        return badValue(": unverified TLS is not offered; use tls=true with tls-ca for a private authority");
      auto b = parseBool(value);
      if (!b) return badValue();
      config.tls = *b;
    } else if (key == "tls-ca") {
      if (value.empty()) return badValue();
      config.tlsCa = value;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto [d, err] = parseDuration(value);
      if (err) return badValue();
      // Rounds up because zero means no time limit: "1us" becomes 1 ms, where rounding down would
      // remove the bound.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
      (key == "timeout"       ? config.connectTimeout
       : key == "readTimeout" ? config.readTimeout
                              : config.writeTimeout) = ms;
    } else if (key == "charset") {
      // A list ("utf8mb4,utf8") names fall-backs for servers without the first; the first is used.
      std::string first = value.substr(0, value.find(','));
      if (!plainName(first)) return badValue(": give one character set name");
      config.charset = first;
    } else if (key == "collation") {
      if (!plainName(value)) return badValue(": give one collation name");
      config.collation = value;
    } else if (key == "maxAllowedPacket") {
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Trailing text such as the M in "16M" is refused, and so is a number above 32 bits. A plain
      // "0" is accepted and leaves the library's default in force.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return badValue();
      config.maxAllowedPacket = n;
    } else {
      // parseTime, loc, interpolateParams and the like shape another client's behaviour, and the rest of
      // the form sets server variables this client leaves alone: noted, never fatal.
      if (key.empty()) return configError(fmt::format("invalid database options \"{}\"", query));
      config.ignoredOptions.push_back(key);
    }
  }
  // Done after the loop so the order of the options does not matter: a tls-ca turns TLS on even
  // beside tls=false.
  if (!config.tlsCa.empty()) config.tls = true;
  return {};
}

Result<ConnectConfig> makeConfig(std::string user, std::string password, std::string_view url,
                                 std::string_view schema) {
  Result<ConnectConfig> out;
  out.value.user = std::move(user);
  out.value.password = std::move(password);
  // The address is read first, so when both texts are bad the address error is the one reported.
  auto [address, err] = parseAddress(url);
  if (err) {
    out.err = err;
    return out;
  }
  out.value.address = std::move(address);
  out.err = parseSchema(schema, out.value);
  return out;
}

}  // namespace platform::mysql
