/*
 * Copies telemetry attributes and resources into OTLP protobuf messages. A resource hands on its
 * attribute list, the list adds one KeyValue per attribute, and each value goes through a variant
 * visitor that sets the matching AnyValue member.
 */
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
          // Takes whatever the branches above leave, here bool, so a new alternative in the
          // variant needs its own branch.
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

}  // namespace platform::telemetry::otlp
