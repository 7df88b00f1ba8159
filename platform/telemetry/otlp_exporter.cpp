/*
 * Turns the OTEL_EXPORTER_OTLP_* settings into a checked ExporterConfig, builds gRPC channels from
 * it and exports spans. The factory that takes only a scope name reads the configuration first and
 * hands it to the other one; the exporter then keeps its own copy and one channel. An export
 * encodes the batch to bytes, prepares a context, blocks on the call and turns a failed status or
 * rejected spans into an Error. The log and metric exporters share the channel, context and status
 * helpers.
 */
#include "platform/telemetry/otlp_exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include "otlp_trace_service.pb.h"
#include "platform/core/env.hpp"
#include "platform/telemetry/otlp_convert.hpp"
#include "platform/telemetry/otlp_wire.hpp"

namespace platform::telemetry::otlp {
namespace {

// The fallback works per setting: with signal TRACES, a TIMEOUT given only in the general form
// still applies beside a trace-specific ENDPOINT. An empty variable counts as unset.
std::string setting(const std::string& signal, const std::string& name) {
  std::string v = getenv(("OTEL_EXPORTER_OTLP_" + signal + "_" + name).c_str());
  if (v.empty()) v = getenv(("OTEL_EXPORTER_OTLP_" + name).c_str());
  return v;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A setting that would leave the exporter unusable ends in an error, while a malformed header pair
// or timeout is passed over and the rest still applies.
Result<ExporterConfig> configFromEnv(const std::string& signal) {
  ExporterConfig c;
  std::string endpoint = trim(setting(signal, "ENDPOINT"));
  std::string insecure = lower(trim(setting(signal, "INSECURE")));
  // Only "true", in any letter case, turns TLS off; a scheme in the endpoint overrides this below.
  c.insecure = insecure == "true";
  if (endpoint.empty()) endpoint = "localhost:4317";
  auto scheme = endpoint.find("://");
  if (scheme != std::string::npos) {
    auto url = boost::urls::parse_absolute_uri(endpoint);
    if (!url || !url->has_authority() || url->host().empty())
      return {{}, Error::fromText("invalid OTLP endpoint " + endpoint)};
    std::string s = lower(std::string(url->scheme()));
    if (s == "http") {
      c.insecure = true;
    } else if (s == "https") {
      c.insecure = false;
    } else {
      return {{}, Error::fromText("unsupported OTLP endpoint scheme " + s)};
    }
    std::string host = std::string(url->encoded_host_and_port());
    if (!url->has_port()) host += ":4317";
    c.target = host;
  } else {
    // Without a scheme there is no URL parsing, so a slash is refused here. "collector" becomes
    // "collector:4317", while a name that already has a colon is kept as it is.
    if (endpoint.find('/') != std::string::npos)
      return {{}, Error::fromText("invalid OTLP endpoint " + endpoint)};
    c.target = endpoint.find(':') == std::string::npos ? endpoint + ":4317" : endpoint;
  }

  std::string headers = setting(signal, "HEADERS");
  std::string_view rest = headers;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    // After the last pair there is no comma, so the rest becomes empty and the loop ends.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // a malformed pair is skipped, the others still apply
    // gRPC metadata keys must be lowercase. The first '=' splits the pair, so "a=b=c" gives key
    // "a" and value "b=c".
    std::string key = lower(trim(pair.substr(0, eq)));
    const std::string raw = trim(pair.substr(eq + 1));
    // Checks the percent escapes before decoding: "x%20y" decodes to "x y", while a pair with
    // "%zz" is skipped.
    auto value = boost::urls::make_pct_string_view(raw);
    if (key.empty() || !value) continue;
    std::string decoded;
    value->decode({}, boost::urls::string_token::assign_to(decoded));
    c.headers.emplace_back(key, decoded);
  }

  std::string timeout = trim(setting(signal, "TIMEOUT"));
  if (!timeout.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(timeout.c_str(), &end, 10);
    // The whole text must be a positive number of milliseconds: "5000" gives five seconds, while
    // "5s" or "-1" keeps the default.
    if (*end == '\0' && ms > 0) c.timeout = std::chrono::milliseconds(ms);
  }
  c.certificateFile = trim(setting(signal, "CERTIFICATE"));
  // Opened only to report an unreadable file early; makeChannel reads the contents. A channel
  // without TLS does not use the certificate, so it is not checked then.
  if (!c.certificateFile.empty() && !c.insecure) {
    std::ifstream f(c.certificateFile);
    if (!f) return {{}, Error::fromText("cannot read OTLP certificate file " + c.certificateFile)};
  }
  std::string compression = lower(trim(setting(signal, "COMPRESSION")));
  if (compression == "gzip") {
    c.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    return {{}, Error::fromText("unsupported OTLP compression " + compression)};
  }
  return {c, {}};
}

std::shared_ptr<grpc::Channel> makeChannel(const ExporterConfig& c) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (c.insecure) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    // With pem_root_certs left empty, gRPC falls back to its default roots.
    if (!c.certificateFile.empty()) {
      std::ifstream f(c.certificateFile);
      std::stringstream pem;
      pem << f.rdbuf();
      ssl.pem_root_certs = pem.str();
    }
    creds = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  // A dead collector is retried quickly enough to notice its return, never in a
  // tight loop.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 30000);
  // Turns off gRPC's own call retries, so a failure comes back to the exporter's caller.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel(c.target, creds, args);
}

// Fills a call's context: deadline, metadata, compression.
void prepare(grpc::ClientContext& ctx, const ExporterConfig& c,
             std::chrono::steady_clock::time_point deadline) {
  // With a 10 s timeout and a caller's deadline 3 s away, the call gets 3 s.
  auto bound = std::min(deadline, std::chrono::steady_clock::now() + c.timeout);
  // The steady and system clocks have unrelated epochs, so the time left is measured on the first
  // and added to the second, which gRPC accepts. A deadline already past stays in the past.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       bound - std::chrono::steady_clock::now()));
  for (const auto& [k, v] : c.headers) ctx.AddMetadata(k, v);
  if (c.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
}

Error statusError(const char* what, const grpc::Status& s) {
  return Error::fromText(std::string(what) + " export: rpc error: code = " + std::to_string(s.error_code()) +
                         " desc = " + s.error_message());
}

namespace {

class TraceExporter : public SpanExporter {
 public:
  TraceExporter(ExporterConfig config, std::string scope)
      : config_(std::move(config)),
        export_(makeChannel(config_), "/opentelemetry.proto.collector.trace.v1.TraceService/Export"),
        scope_(std::move(scope)) {}

  Error exportSpans(std::vector<SpanData>& spans, std::chrono::steady_clock::time_point deadline) override {
    // Checked only on entry: a shutdown during a call does not interrupt it, and the deadline
    // still bounds the wait.
    if (shutdown_.load()) return Error::fromText("traces export: exporter is shut down");
    std::string request = wire::exportTraceRequest(spans, scope_);
    // A ClientContext serves one call, so it is made anew for each export.
    grpc::ClientContext ctx;
    prepare(ctx, config_, deadline);
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse resp;
    grpc::Status status = export_.call(ctx, request, resp);
    if (!status.ok()) return statusError("traces", status);
    // A call can succeed while the collector refuses part of the batch. A partial success with
    // zero rejected spans counts as success, even if it carries a message.
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0)
      return Error::fromText("traces export: " + std::to_string(resp.partial_success().rejected_spans()) +
                             " spans rejected: " + resp.partial_success().error_message());
    return {};
  }

  Error shutdown(std::chrono::steady_clock::time_point) override {
    shutdown_ = true;
    return {};
  }

 private:
  // Must stay declared before export_: members are initialized in declaration order, and export_
  // builds its channel from config_ after the constructor argument has been moved from.
  const ExporterConfig config_;
  EncodedCall<opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse> export_;
  const std::string scope_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

std::shared_ptr<SpanExporter> newTraceExporter(const ExporterConfig& config, std::string scopeName) {
  return std::make_shared<TraceExporter>(config, std::move(scopeName));
}

Result<std::shared_ptr<SpanExporter>> newTraceExporter(std::string scopeName) {
  auto [config, err] = configFromEnv("TRACES");
  // A configuration error is passed on with a null exporter, before a channel is made.
  if (err) return {nullptr, err};
  return {newTraceExporter(config, std::move(scopeName)), {}};
}

}  // namespace platform::telemetry::otlp
