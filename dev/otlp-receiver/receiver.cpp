// A small OTLP/gRPC receiver for the tests and the local stack. It stores every
// request it accepts as one JSON line ({"signal": ..., "request": ...}) in the
// --out file, prints a readable line per span (and a count per metric or log export), and answers as the
// --mode file says at each call: "ok" (the default), "fail" (UNAVAILABLE) or "hang" (no answer until the
// caller's deadline).
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "otlp_logs_service.grpc.pb.h"
#include "otlp_metrics_service.grpc.pb.h"
#include "otlp_trace_service.grpc.pb.h"

namespace {
namespace pb = opentelemetry::proto;

// Written by main before the server starts and only read by the handlers afterwards, so they need
// no lock; outMu guards the appends to the output file.
std::string outPath, modePath;
bool quiet = false;  // --quiet 1: no line per span (benchmarks)
std::mutex outMu;

// A missing, empty or blank file leaves the word empty and counts as "ok", so the mode file may be
// created after the receiver starts.
std::string mode() {
  if (modePath.empty()) return "ok";
  std::ifstream f(modePath);
  std::string m;
  f >> m;
  return m.empty() ? "ok" : m;
}

// Applies the mode; gives the status to answer with, after waiting out the
// deadline for "hang".
bool refuse(grpc::ServerContext* ctx, grpc::Status& status) {
  std::string m = mode();
  if (m == "fail") {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "receiver told to fail");
    return true;
  }
  if (m == "hang") {
    // Wakes every 20 ms so that a caller who cancels early frees this handler thread without
    // waiting for the deadline.
    while (!ctx->IsCancelled() && std::chrono::system_clock::now() < ctx->deadline())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "receiver told to hang");
    return true;
  }
  // Any other word in the mode file is treated like "ok", and the caller's status is left
  // untouched.
  return false;
}

// Converts to JSON before taking the lock, so concurrent exports wait for each other only while
// appending, and their lines never interleave. The stream is closed before this returns, so the
// line has been handed to the file by the time the caller gets its OK.
void store(const char* signal, const google::protobuf::Message& req) {
  if (outPath.empty()) return;
  std::string json;
  google::protobuf::util::JsonPrintOptions o;
  // Keeps field names as the .proto files spell them, such as resource_spans instead of
  // resourceSpans. Bytes fields come out as base64 in the JSON, so trace ids there look different
  // from the hex ones printed to stdout.
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(req, &json, o);
  std::lock_guard lock(outMu);
  if (!outPath.empty()) {
    std::ofstream f(outPath, std::ios::app);
    f << R"({"signal":")" << signal << R"(","request":)" << json << "}\n";
  }
}

// Writes the high four bits first, so byte 0xAF becomes "af" and a 16-byte trace id becomes 32
// characters. Looping over unsigned char keeps bytes from 0x80 up from turning into negative
// indexes.
std::string hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// The mode is checked first, so a refused export leaves no line in the file. Quiet is checked only
// after storing, so it silences the printed spans but not the file.
class Traces final : public pb::collector::trace::v1::TraceService::Service {
  grpc::Status Export(grpc::ServerContext* ctx,
                      const pb::collector::trace::v1::ExportTraceServiceRequest* req,
                      pb::collector::trace::v1::ExportTraceServiceResponse*) override {
    grpc::Status status;
    if (refuse(ctx, status)) return status;
    store("traces", *req);
    if (quiet) return grpc::Status::OK;
    for (const auto& rs : req->resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) {
          // Stays empty for spans without the attribute, which leaves that column blank in the
          // printed line.
          std::string code;
          for (const auto& kv : s.attributes())
            if (kv.key() == "http.response.status_code") code = std::to_string(kv.value().int_value());
          // Nanoseconds to milliseconds: a difference of 12,500,000 prints as 12.500 ms.
          double ms = static_cast<double>(s.end_time_unix_nano() - s.start_time_unix_nano()) / 1e6;
          std::printf("span %s/%s %-40s %3s %8.3f ms%s\n", hex(s.trace_id()).c_str(),
                      hex(s.span_id()).c_str(), s.name().c_str(), code.c_str(), ms,
                      s.status().code() == 2 ? " ERROR" : "");
        }
    // Stdout is block-buffered when it goes to a file or pipe, so without the flush the lines
    // would show up late.
    std::fflush(stdout);
    return grpc::Status::OK;
  }
};

// Counts metrics over all resources and scopes, not their data points: one metric with ten series
// adds 1. The line is printed even with --quiet 1.
class Metrics final : public pb::collector::metrics::v1::MetricsService::Service {
  grpc::Status Export(grpc::ServerContext* ctx,
                      const pb::collector::metrics::v1::ExportMetricsServiceRequest* req,
                      pb::collector::metrics::v1::ExportMetricsServiceResponse*) override {
    grpc::Status status;
    if (refuse(ctx, status)) return status;
    store("metrics", *req);
    size_t n = 0;
    for (const auto& rm : req->resource_metrics())
      for (const auto& sm : rm.scope_metrics()) n += static_cast<size_t>(sm.metrics_size());
    std::printf("metrics: %zu instruments\n", n);
    std::fflush(stdout);
    return grpc::Status::OK;
  }
};

// Follows the same steps as Metrics, counting single log records, and also prints regardless of
// quiet.
class Logs final : public pb::collector::logs::v1::LogsService::Service {
  grpc::Status Export(grpc::ServerContext* ctx, const pb::collector::logs::v1::ExportLogsServiceRequest* req,
                      pb::collector::logs::v1::ExportLogsServiceResponse*) override {
    grpc::Status status;
    if (refuse(ctx, status)) return status;
    store("logs", *req);
    size_t n = 0;
    for (const auto& rl : req->resource_logs())
      for (const auto& sl : rl.scope_logs()) n += static_cast<size_t>(sl.log_records_size());
    std::printf("logs: %zu records\n", n);
    std::fflush(stdout);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:4317";
  // Options are read in name and value pairs. An unknown pair is skipped, a last name without a
  // value is ignored, and a repeated option takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    if (a == "--out") outPath = argv[i + 1];
    if (a == "--mode") modePath = argv[i + 1];
    if (a == "--quiet") quiet = std::string(argv[i + 1]) == "1";
  }
  // The builder keeps only pointers to the services, so they are declared before the server and,
  // as locals, destroyed after it.
  Traces traces;
  Metrics metrics;
  Logs logs;
  grpc::ServerBuilder builder;
  // BuildAndStart fills this with the port actually bound, so listening on port 0 reports the real
  // one below; it stays 0 when the bind fails.
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&traces);
  builder.RegisterService(&metrics);
  builder.RegisterService(&logs);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "otlp-receiver: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("otlp-receiver listening on port %d\n", port);
  std::fflush(stdout);
  server->Wait();
}
