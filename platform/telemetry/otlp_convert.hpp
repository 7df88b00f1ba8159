// Conversions from the telemetry core's metrics to the OTLP messages (spans and log records are
// encoded straight to the wire, see otlp_wire.hpp), and the gRPC call plumbing the OTLP exporters
// share. Only the exporters include this (it pulls in gRPC).
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // how a protobuf response is read

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "otlp_logs.pb.h"
#include "otlp_metrics.pb.h"
#include "otlp_trace.pb.h"
#include "platform/core/error.hpp"
#include "platform/telemetry/otlp_exporter.hpp"
#include "platform/telemetry/trace.hpp"

namespace platform::telemetry::otlp {

void toProto(const AttrValue& value, opentelemetry::proto::common::v1::AnyValue& out);
void toProto(const Attributes& attrs,
             google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& out);
void toProto(const Resource& resource, opentelemetry::proto::resource::v1::Resource& out);
void toProto(const MetricData& metric, opentelemetry::proto::metrics::v1::Metric& out);

std::shared_ptr<grpc::Channel> makeChannel(const ExporterConfig& config);
// Deadline (the earlier of the caller's and the configured timeout), headers
// and compression of one call.
void prepare(grpc::ClientContext& ctx, const ExporterConfig& config,
             std::chrono::steady_clock::time_point deadline);
Error statusError(const char* signal, const grpc::Status& status);

// A unary call of `method` whose request is already encoded, answered by a Response message. Blocking; the
// context's deadline bounds it.
template <class Response>
class EncodedCall {
 public:
  EncodedCall(std::shared_ptr<grpc::Channel> channel, std::string method)
      : stub_(std::move(channel)), method_(std::move(method)) {}

  grpc::Status call(grpc::ClientContext& ctx, const std::string& request, Response& response) {
    grpc::Slice slice(request);
    grpc::ByteBuffer buffer(&slice, 1);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    grpc::Status result;
    stub_.UnaryCall(&ctx, method_, grpc::StubOptions(), &buffer, &response, [&](grpc::Status s) {
      std::lock_guard lock(m);
      result = std::move(s);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return result;
  }

 private:
  grpc::TemplatedGenericStub<grpc::ByteBuffer, Response> stub_;
  const std::string method_;
};

}  // namespace platform::telemetry::otlp
