#include "platform/telemetry/otlp_convert.hpp"

namespace platform::telemetry::otlp {
namespace pb = opentelemetry::proto;

void toProto(const AttrValue& value, pb::common::v1::AnyValue& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(v);
        } else {
          out.set_bool_value(v);
        }
      },
      value);
}

void toProto(const Attributes& attrs, google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>& out) {
  out.Reserve(static_cast<int>(attrs.size()));
  for (const auto& kv : attrs) {
    auto* p = out.Add();
    p->set_key(kv.key);
    toProto(kv.value, *p->mutable_value());
  }
}

void toProto(const Resource& resource, pb::resource::v1::Resource& out) {
  toProto(resource.attributes, *out.mutable_attributes());
}

void toProto(const SpanData& s, pb::trace::v1::Span& out) {
  out.set_trace_id(s.context.traceId.data(), s.context.traceId.size());
  out.set_span_id(s.context.spanId.data(), s.context.spanId.size());
  if (!s.context.traceState.empty()) out.set_trace_state(s.context.traceState);
  if (std::any_of(s.parentSpanId.begin(), s.parentSpanId.end(), [](uint8_t b) { return b != 0; }))
    out.set_parent_span_id(s.parentSpanId.data(), s.parentSpanId.size());
  out.set_flags(s.context.flags);
  out.set_name(s.name);
  out.set_kind(static_cast<pb::trace::v1::Span::SpanKind>(static_cast<int>(s.kind)));
  out.set_start_time_unix_nano(s.startUnixNano);
  out.set_end_time_unix_nano(s.endUnixNano);
  toProto(s.attributes, *out.mutable_attributes());
  for (const auto& e : s.events) {
    auto* pe = out.add_events();
    pe->set_time_unix_nano(e.timeUnixNano);
    pe->set_name(e.name);
    toProto(e.attributes, *pe->mutable_attributes());
  }
  if (s.status != StatusCode::Unset) {
    out.mutable_status()->set_code(
        static_cast<pb::trace::v1::Status::StatusCode>(static_cast<int>(s.status)));
    out.mutable_status()->set_message(s.statusMessage);
  }
}

}  // namespace platform::telemetry::otlp
