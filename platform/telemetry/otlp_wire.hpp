// The OTLP export requests in the Protocol Buffers wire format, written straight from the telemetry core's
// records: no message objects are built, so a batch costs one pass over its records and one buffer. Text is
// sent as valid UTF-8 (each invalid byte becomes U+FFFD): a collector refuses a whole request over one bad
// string. Fields holding their default value are left out, as a generated serializer does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/telemetry/logs.hpp"
#include "platform/telemetry/trace.hpp"

namespace platform::telemetry::otlp::wire {

// An ExportTraceServiceRequest: one ResourceSpans per run of spans sharing a resource, under the scope name.
std::string exportTraceRequest(const std::vector<SpanData>& spans, std::string_view scope);

// An ExportLogsServiceRequest: one ResourceLogs per run of records sharing a resource, under the scope name.
std::string exportLogsRequest(const std::vector<LogData>& records, std::string_view scope);

// One KeyValue message, for tests of the encoding itself.
std::string keyValue(const KeyValue& kv);

}  // namespace platform::telemetry::otlp::wire
