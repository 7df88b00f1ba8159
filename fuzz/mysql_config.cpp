// The database settings: the address (tcp(host:port), unix(/path)), the schema with its options, and the
// durations inside them. Any text gives a configuration or an error, never a crash; a configuration
// holds what the text allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mysql/config.hpp"
#include "support.hpp"

namespace mysql = platform::mysql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string url = in.ConsumeRandomLengthString(200);
  std::string duration = in.ConsumeRandomLengthString(40);
  std::string schema = in.ConsumeRemainingBytesAsString();

  auto [address, addrErr] = mysql::parseAddress(url);
  if (!addrErr) {
    if (address.kind == mysql::Address::Kind::tcp)
      FUZZ_CHECK(!address.host.empty() || address.port != 0);
    else
      FUZZ_CHECK(!address.path.empty());
  }

  auto [d, durErr] = mysql::parseDuration(duration);
  (void)d;

  mysql::ConnectConfig config;
  if (!mysql::parseSchema(schema, config)) {
    FUZZ_CHECK(config.database.find('?') == std::string::npos);
    if (!config.tlsCa.empty()) FUZZ_CHECK(config.tls);
    FUZZ_CHECK(config.connectTimeout.count() >= 0 && config.readTimeout.count() >= 0 &&
               config.writeTimeout.count() >= 0);
  }

  auto [whole, err] = mysql::makeConfig("user", "p@ss:w/rd", url, schema);
  if (!err) FUZZ_CHECK(whole.password == "p@ss:w/rd");
  return 0;
}
