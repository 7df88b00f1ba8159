// The OTLP exporter settings read from the standard variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/telemetry/otlp_exporter.hpp"

namespace {
namespace otlp = platform::telemetry::otlp;

const char* const kVars[] = {"OTEL_EXPORTER_OTLP_ENDPOINT",        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                             "OTEL_EXPORTER_OTLP_INSECURE",        "OTEL_EXPORTER_OTLP_TRACES_INSECURE",
                             "OTEL_EXPORTER_OTLP_HEADERS",         "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                             "OTEL_EXPORTER_OTLP_TIMEOUT",         "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                             "OTEL_EXPORTER_OTLP_COMPRESSION",     "OTEL_EXPORTER_OTLP_CERTIFICATE",
                             "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"};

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
  for (const char* bad : {"ftp://collector:21", "http://", "collector:4317/v1/traces"})
    EXPECT_TRUE(configWith({{"OTEL_EXPORTER_OTLP_ENDPOINT", bad}}).err) << bad;
  EXPECT_TRUE(configWith({{"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"}}).err);
  EXPECT_TRUE(configWith({{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}}).err);
}

TEST(OtlpConfig, HeadersTimeoutAndCompression) {
  auto [c, err] = configWith({{"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%20b, broken ,x-tenant=pantry"},
                              {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500"},
                              {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}});
  ASSERT_FALSE(err);
  EXPECT_EQ(c.headers,
            (std::vector<std::pair<std::string, std::string>>{{"api-key", "a b"}, {"x-tenant", "pantry"}}));
  EXPECT_EQ(c.timeout.count(), 2500);
  EXPECT_TRUE(c.gzip);
  EXPECT_EQ(configWith({{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}).value.timeout.count(), 10000);
}

}  // namespace
