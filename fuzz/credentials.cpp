// What a request says about who sends it: Basic credentials, cookies, and X-Forwarded-For / X-Real-IP
// under the trusted-proxy rule (with the proxy list itself parsed from a setting's text).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foodbankClient/foodbankClient.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/ip.hpp"
#include "platform/http/router.hpp"
#include "server.hpp"
#include "support.hpp"

namespace http = platform::http;

namespace {

// The headers a request may carry: the HTTP parser lets no CR, LF or NUL into a value.
std::string headerValue(FuzzedDataProvider& in) {
  std::string v = in.ConsumeRandomLengthString(300);
  std::erase_if(v, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return v;
}

boost::asio::ip::address peerAddress(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    boost::asio::ip::address_v4::bytes_type b;
    for (auto& byte : b) byte = in.ConsumeIntegral<uint8_t>();
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  for (auto& byte : b) byte = in.ConsumeIntegral<uint8_t>();
  return boost::asio::ip::address_v6(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::installCheckingLog();
  FuzzedDataProvider in(data, size);

  // The proxy list: a setting's text when it parses, else the blocks a deployment typically names.
  std::vector<http::NetworkBlock> blocks;
  auto [entries, listErr] = basquin::parseTrustedProxies(in.ConsumeRandomLengthString(120));
  if (!listErr) {
    FUZZ_CHECK(!entries.empty());
    for (const auto& e : entries) {
      auto block = e.find('/') == std::string::npos ? std::optional<http::NetworkBlock>{}
                                                    : http::NetworkBlock::parseCIDR(e);
      if (!block) {
        auto ip = http::IP::parse(e);
        FUZZ_CHECK(ip.has_value());  // every entry it gives is an address or a block
        block = http::NetworkBlock::single(*ip);
      }
      blocks.push_back(*block);
    }
  } else {
    for (const char* b : {"172.31.0.0/16", "10.0.0.0/8", "::1/128", "fd00::/8", "127.0.0.1/32"})
      blocks.push_back(*http::NetworkBlock::parseCIDR(b));
  }
  http::Router router;
  router.setTrustedProxies(blocks);

  http::Request req{http::bhttp::verb::get, "/api/me", 11};
  int forwarded = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < forwarded; ++i) req.insert("X-Forwarded-For", headerValue(in));
  if (in.ConsumeBool()) req.set("X-Real-IP", headerValue(in));
  int cookies = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < cookies; ++i) req.insert(http::bhttp::field::cookie, headerValue(in));
  req.set(http::bhttp::field::authorization, headerValue(in));
  auto peer = peerAddress(in);
  http::Exchange x(std::move(req), peer);

  // The client address is always an address; an untrusted peer is believed about nothing.
  std::string client = router.clientIP(x);
  auto parsed = http::IP::parse(client);
  FUZZ_CHECK(parsed.has_value());
  http::IP peerIP = http::IP::from(peer);
  bool trusted = false;
  for (const auto& b : blocks) trusted = trusted || b.contains(peerIP);
  if (!trusted) FUZZ_CHECK(client == peerIP.toString());

  auto token = x.cookie("larderlyClientToken");
  if (token) FUZZ_CHECK(token->find(';') == std::string::npos);

  auto credentials = foodbankClient::basicAuth(x.header("Authorization"));
  if (credentials) FUZZ_CHECK(credentials->name.find(':') == std::string::npos);
  return 0;
}
