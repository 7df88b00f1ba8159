// Request targets against the service's own route table: the target is split and decoded, the path
// matched, and a matched route's parameters are exactly the segments that fill its placeholders.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/exchange.hpp"
#include "platform/http/router.hpp"
#include "server.hpp"
#include "support.hpp"

namespace http = platform::http;

namespace {

const http::Router& serviceRoutes() {
  static http::Router* router = [] {
    auto* r = new http::Router;
    basquin::registerRoutes(*r);
    return r;
  }();
  return *router;
}

// The route template with each ":name" replaced by its parameter.
std::string fill(const std::string& route, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < route.size();) {
    if (route[i] == ':' && i > 0 && route[i - 1] == '/') {
      size_t end = route.find('/', i);
      if (end == std::string::npos) end = route.size();
      FUZZ_CHECK(next < params.size() && params[next].first == route.substr(i + 1, end - i - 1));
      out += params[next++].second;
      i = end;
    } else {
      out += route[i++];
    }
  }
  FUZZ_CHECK(next == params.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::installCheckingLog();
  FuzzedDataProvider in(data, size);
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  std::string method = methods[in.ConsumeIntegralInRange<size_t>(0, 5)];
  std::string target = in.ConsumeRemainingBytesAsString();
  // The HTTP parser lets no blank or control character into a target.
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f) return 0;

  http::Request req;
  req.method_string(method);
  req.target(target);
  http::Exchange x(std::move(req), boost::asio::ip::make_address("127.0.0.1"));
  for (const char* key : {"username", "email", "", "a"}) (void)x.query(key);
  if (!x.validTarget()) return 0;

  auto m = serviceRoutes().match(method, x.path());
  if (!m) return 0;
  for (const auto& [name, value] : m->params) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find('/') == std::string::npos);
  }
  FUZZ_CHECK(fill(*m->route, m->params) == x.path());
  return 0;
}
