// The OTLP exporter settings read from the standard variables, and the wire encoding of what is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/telemetry/otlp_exporter.hpp"
#include "platform/telemetry/otlp_wire.hpp"

namespace {
namespace otlp = platform::telemetry::otlp;

// Cleared before and after each configuration is read. A variable that a test sets must be listed
// here, or it leaks into the cases that follow.
const char* const kVars[] = {"OTEL_EXPORTER_OTLP_ENDPOINT",        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                             "OTEL_EXPORTER_OTLP_INSECURE",        "OTEL_EXPORTER_OTLP_TRACES_INSECURE",
                             "OTEL_EXPORTER_OTLP_HEADERS",         "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                             "OTEL_EXPORTER_OTLP_TIMEOUT",         "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                             "OTEL_EXPORTER_OTLP_COMPRESSION",     "OTEL_EXPORTER_OTLP_CERTIFICATE",
                             "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"};

// Reads the configuration with just the given variables set from kVars, so values in the
// developer's own environment do not matter. "TRACES" selects the signal whose specific variables
// are consulted.
platform::Result<otlp::ExporterConfig> configWith(const std::map<std::string, std::string>& env) {
  for (const char* v : kVars) ::unsetenv(v);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  auto r = otlp::configFromEnv("TRACES");
  for (const char* v : kVars) ::unsetenv(v);
  return r;
}

TEST(OtlpConfig, EndpointSchemeDecidesTransportSecurity) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string target;
    bool insecure;
  };
  // With nothing set the target is localhost:4317 over TLS. A missing port becomes 4317, and a
  // scheme decides security by itself. Without a scheme the INSECURE variable decides, in any
  // letter case. The TRACES endpoint beats the general one, its trailing slash is dropped, and
  // IPv6 brackets are kept.
  const std::vector<Case> cases{
      {{}, "localhost:4317", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4317"}}, "collector:4317", true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector"}}, "collector:4317", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:9000"}, {"OTEL_EXPORTER_OTLP_INSECURE", "TRUE"}},
       "collector:9000",
       true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://a:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://b:2/"}},
       "b:2",
       true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://[::1]:4317"}}, "[::1]:4317", true},
  };
  for (const auto& c : cases) {
    auto [config, err] = configWith(c.env);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(config.target, c.target);
    EXPECT_EQ(config.insecure, c.insecure) << c.target;
  }
  // An unknown scheme, an empty host and a path after a bare host:port are each errors and not
  // silently corrected.
  for (const char* bad : {"ftp://collector:21", "http://", "collector:4317/v1/traces"})
    EXPECT_TRUE(configWith({{"OTEL_EXPORTER_OTLP_ENDPOINT", bad}}).err) << bad;
  // An unsupported compression name and an unreadable certificate file are both reported while the
  // settings are read, before any connection is tried.
  EXPECT_TRUE(configWith({{"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"}}).err);
  EXPECT_TRUE(configWith({{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}}).err);
}

TEST(OtlpConfig, HeadersTimeoutAndCompression) {
  // Names are lower-cased, values are percent-decoded, and the space around entries is trimmed.
  // "broken" has no equals sign, so it is skipped without failing the rest.
  auto [c, err] = configWith({{"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%20b, broken ,x-tenant=pantry"},
                              {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500"},
                              {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}});
  ASSERT_FALSE(err);
  EXPECT_EQ(c.headers,
            (std::vector<std::pair<std::string, std::string>>{{"api-key", "a b"}, {"x-tenant", "pantry"}}));
  EXPECT_EQ(c.timeout.count(), 2500);
  EXPECT_TRUE(c.gzip);
  // Text that is no number gives the default of 10,000 ms.
  EXPECT_EQ(configWith({{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}).value.timeout.count(), 10000);
}

// A KeyValue as protobuf writes it: key = 1, value = 2 { string 1 | bool 2 | int 3 (varint) | double 4 }.
TEST(OtlpWire, KeyValueEncoding) {
  using platform::telemetry::KeyValue;
  // Integers are varints, seven bits per byte with the lowest first: 150 is 0x96 0x01. A negative
  // one takes ten bytes, so for -1 the enclosing value is 11 bytes long with its tag, the 0x0b
  // below.
  const struct {
    KeyValue kv;
    // Built with an explicit length because some encodings contain zero bytes, which would end a
    // plain literal. The literals are split before letters such as "a" and "b", which a \x escape
    // would otherwise swallow as further hex digits.
    std::string bytes;
  } cases[] = {
      {{"a", int64_t{150}},
       std::string("\x0a\x01"
                   "a"
                   "\x12\x03\x18\x96\x01",
                   8)},
      {{"a", int64_t{0}},
       std::string("\x0a\x01"
                   "a"
                   "\x12\x02\x18\x00",
                   7)},  // a oneof keeps its default
      {{"a", int64_t{-1}},
       std::string("\x0a\x01"
                   "a"
                   "\x12\x0b\x18",
                   6) +
           std::string(9, '\xff') + "\x01"},
      {{"b", true},
       std::string("\x0a\x01"
                   "b"
                   "\x12\x02\x10\x01",
                   7)},
      {{"d", 1.5},
       std::string("\x0a\x01"
                   "d"
                   "\x12\x09\x21\x00\x00\x00\x00\x00\x00\xf8\x3f",
                   14)},
      {{"s", std::string("hi")},
       std::string("\x0a\x01"
                   "s"
                   "\x12\x04\x0a\x02"
                   "hi",
                   9)},
      {{"s", std::string()},
       std::string("\x0a\x01"
                   "s"
                   "\x12\x02\x0a\x00",
                   7)},
      // each byte that is not UTF-8 becomes U+FFFD, and every length counts the replacement
      {{"u", std::string("a\xff"
                         "b")},
       std::string("\x0a\x01"
                   "u"
                   "\x12\x07\x0a\x05"
                   "a\xef\xbf\xbd"
                   "b",
                   12)},
      {{"long-key\xc3", std::string("0123456789\xe2\x82\xac\xed\xa0\x80")},
       std::string("\x0a\x0b"
                   "long-key\xef\xbf\xbd"
                   "\x12\x18\x0a\x16"
                   "0123456789\xe2\x82\xac"
                   "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
                   39)},
  };
  for (const auto& c : cases) EXPECT_EQ(otlp::wire::keyValue(c.kv), c.bytes) << c.kv.key;
}

// A 200-byte text needs a two-byte length, in the value and in every message around it.
TEST(OtlpWire, LongValueLengthsNest) {
  std::string text(200, 'x');
  std::string bytes = otlp::wire::keyValue({"k", text});
  // The inner text length 200 is written as 0xc8 0x01. The value around it holds a tag, those two
  // length bytes and the text, 203 bytes in all, written as 0xcb 0x01.
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x0a\x01k\x12\xcb\x01\x0a", 7));
  EXPECT_EQ(bytes.substr(7, 2), std::string("\xc8\x01", 2));
  // The nine bytes are three for the key field, three for the value's tag and length, and three
  // for the text's tag and length.
  EXPECT_EQ(bytes.size(), 9 + text.size());
}

}  // namespace
