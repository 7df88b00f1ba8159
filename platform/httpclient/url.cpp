#include "platform/httpclient/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/httpclient/client.hpp"

namespace platform::httpclient {
namespace urls = boost::urls;

namespace {

// "scheme://authority", the part of a URL that decides the connection, when the URL has one.
std::string_view originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep).find_first_of("/?#") != std::string_view::npos)
    return {};
  size_t end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

bool hexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Path and query characters of RFC 3986 (pchar, "/" and "?"), with well-formed percent escapes. Gives
// the request target without a fragment, or nothing.
std::optional<std::string> requestPathOf(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos)
      continue;
    if (c == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) && hexDigit(rest[i + 2])) {
      i += 2;
      continue;
    }
    return std::nullopt;
  }
  if (rest.empty()) return std::string("/");
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

Result<Target> parseFully(std::string_view text);

}  // namespace

// Calls to one service share their origin; its parse is kept (per thread) so that a busy client only
// checks the path of each call.
Result<Target> parseTarget(std::string_view text) {
  thread_local std::string cachedOrigin;
  thread_local Target cached;
  std::string_view origin = originOf(text);
  if (!origin.empty() && origin == cachedOrigin) {
    if (auto path = requestPathOf(text.substr(origin.size()))) {
      Target t = cached;
      t.requestPath = std::move(*path);
      return {std::move(t), {}};
    }
  }
  Result<Target> r = parseFully(text);
  if (!r.err && !origin.empty()) {
    cachedOrigin = std::string(origin);
    cached = r.value;
  }
  return r;
}

namespace {

Result<Target> parseFully(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return {{},
            Error(make_error_code(error::invalid_url),
                  fmt::format("parse {:?}: {}", redactURL(text), parsed.error().message()))};
  }
  const urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return {{},
            Error(make_error_code(error::unsupported_scheme),
                  fmt::format("unsupported protocol scheme {:?}", std::string_view(u.scheme())))};
  }
  switch (u.host_type()) {
    case urls::host_type::name:
      t.host = u.host_name();
      // The name is percent-decoded: "%00" would cut it short where the resolver reads it
      // ("evil.example%00.trusted.example"), and blanks or line breaks make no host name.
      if (std::any_of(t.host.begin(), t.host.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
        return {{},
                Error(make_error_code(error::invalid_url),
                      fmt::format("parse {:?}: invalid host name", redactURL(text)))};
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.hostIsAddress = true;
      break;
    default:
      break;
  }
  if (t.host.empty())
    return {{}, Error(make_error_code(error::unsupported_scheme), "no host in request URL")};
  // After an authority only an empty path or one from "/" can follow; the parser reads a port that runs
  // into other text ("h:80evil/x") as port 80 and a path "evil/x", which names neither.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return {
        {},
        Error(make_error_code(error::invalid_url), fmt::format("parse {:?}: invalid port", redactURL(text)))};
  }
  std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (u.has_port() && !u.port().empty()) {
    std::string_view text = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
      return {{}, Error(make_error_code(error::invalid_url), fmt::format("invalid port {:?}", text))};
    t.port = std::to_string(value);
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.hostHeader = std::string(u.encoded_host_and_port());
  if (!t.hostHeader.empty() && t.hostHeader.back() == ':') t.hostHeader.pop_back();
  t.requestPath = std::string(u.encoded_path());
  if (t.requestPath.empty()) t.requestPath = "/";
  if (u.has_query()) t.requestPath += "?" + std::string(u.encoded_query());
  t.poolKey = std::string(t.tls ? "https://" : "http://") + t.host + ":" + t.port;
  return {std::move(t), {}};
}

}  // namespace

std::string redactURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) {
    // Unparsable: mask whatever follows "user:" in a userinfo part all the same.
    std::string out(text);
    size_t begin = out.find("://");
    if (begin == std::string::npos) return out;
    begin += 3;
    size_t at = out.find('@', begin);
    size_t slash = out.find('/', begin);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return out;
    size_t colon = out.find(':', begin);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    return out;
  }
  if (!parsed->has_password()) return std::string(text);
  urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

}  // namespace platform::httpclient
