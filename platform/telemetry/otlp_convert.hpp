// Conversions from the telemetry core's records to the OTLP messages, and the
// gRPC call plumbing the OTLP exporters share. Only the exporters include this
// (it pulls in gRPC).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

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
void toProto(const SpanData& span, opentelemetry::proto::trace::v1::Span& out);
void toProto(const MetricData& metric, opentelemetry::proto::metrics::v1::Metric& out);
void toProto(const LogData& record, opentelemetry::proto::logs::v1::LogRecord& out);

std::shared_ptr<grpc::Channel> makeChannel(const ExporterConfig& config);
// Deadline (the earlier of the caller's and the configured timeout), headers
// and compression of one call.
void prepare(grpc::ClientContext& ctx, const ExporterConfig& config,
             std::chrono::steady_clock::time_point deadline);
Error statusError(const char* signal, const grpc::Status& status);

}  // namespace platform::telemetry::otlp
