#include "platform/httpclient/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/httpclient/client.hpp"

namespace platform::httpclient {
namespace urls = boost::urls;

Result<Target> parseTarget(std::string_view text) {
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
  t.poolKey = fmt::format("{}://{}:{}", t.tls ? "https" : "http", t.host, t.port);
  return {std::move(t), {}};
}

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
