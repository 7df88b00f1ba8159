// Outgoing URLs (the back office's base URL, the site-verify origin, S3 endpoints, and what is built from
// them): a parsed target is one the client can connect to and write, and redaction never lets a password
// through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "platform/http/exchange.hpp"
#include "platform/httpclient/url.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto [t, err] = platform::httpclient::parseTarget(url);
  if (!err) {
    FUZZ_CHECK(!t.host.empty());
    FUZZ_CHECK(!t.port.empty());
    FUZZ_CHECK(t.requestPath.starts_with("/"));
    // all of it goes into the request line and headers
    for (const std::string* s : {&t.host, &t.hostHeader, &t.requestPath, &t.poolKey})
      FUZZ_CHECK(platform::http::safeHeaderText(*s) && s->find(' ') == std::string::npos);
    FUZZ_CHECK(t.poolKey.starts_with(t.tls ? "https://" : "http://"));
  }

  // A password in the URL is masked; the rest of it (where the same text may appear) is left alone.
  std::string redacted = platform::httpclient::redactURL(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed && parsed->has_password()) {
    auto again = boost::urls::parse_uri_reference(redacted);
    FUZZ_CHECK(again.has_value() && again->encoded_password() == "***");
  }
  return 0;
}
