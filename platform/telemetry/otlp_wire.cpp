/*
 * Encodes span and log batches directly into the protobuf wire format, without building message
 * objects. Both request functions go through one grouping template, which encodes a run of items
 * sharing a resource, then writes the enclosing lengths and copies the items in behind them. A
 * length precedes its body on the wire, so a nested body is either measured beforehand, as
 * attributes and texts are, or built in a buffer first, as events, statuses and whole items are.
 * The size and write functions must agree byte for byte, so a change to one needs the matching
 * change in the other.
 */
#include "platform/telemetry/otlp_wire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "platform/text/utf8.hpp"

namespace platform::telemetry::otlp::wire {
namespace {

enum WireType : uint32_t { Varint = 0, Fixed64 = 1, Length = 2, Fixed32 = 5 };

// Each byte carries seven bits, so the bit width is divided by seven and rounded up: 300 needs 9
// bits, and (9 + 6) / 7 = 2 bytes. The early return also covers zero, whose width of 0 would give
// no bytes.
size_t varintSize(uint64_t v) {
  return v < 0x80 ? 1 : (std::bit_width(v) + 6) / 7;
}

void putVarint(std::string& out, uint64_t v) {
  // 64 bits in groups of seven fill at most ten bytes.
  char bytes[10];
  size_t n = 0;
  while (v >= 0x80) {
    // The low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
    bytes[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<char>(v);
  out.append(bytes, n);
}

void putTag(std::string& out, uint32_t field, WireType type) {
  // Field 16 with Fixed32 gives 16 * 8 + 5 = 133 and takes two bytes; fields up to 15 fit in one.
  putVarint(out, (field << 3) | type);
}

template <class T>
void putLittleEndian(std::string& out, T v) {
  char bytes[sizeof(T)];
  // Shifting instead of copying memory keeps the result independent of the host's byte order.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(bytes, sizeof(T));
}

// Tag, length prefix and body of a length-delimited field holding n bytes.
size_t fieldSize(uint32_t field, size_t n) {
  // The wire type is left out because it fills only the low three bits and cannot change the tag's
  // size. Field 1 with 5 bytes takes 1 + 1 + 5 = 7.
  return varintSize(field << 3) + varintSize(n) + n;
}

void putLength(std::string& out, uint32_t field, size_t n) {
  putTag(out, field, Length);
  putVarint(out, n);
}

void putBytes(std::string& out, uint32_t field, std::string_view b) {
  putLength(out, field, b.size());
  out.append(b);
}

// Text with its size once sent as valid UTF-8, measured once: the size goes into every enclosing length.
struct Text {
  // Keeps a view, so the measured string must outlive this object.
  explicit Text(std::string_view s) : text(s), size(text::validUtf8Size(s)) {}
  std::string_view text;
  size_t size;
};

void putText(std::string& out, uint32_t field, const Text& t) {
  putLength(out, field, t.size);
  if (t.size == t.text.size()) {
    out.append(t.text);  // valid as it is: a replacement always makes the text longer
  } else {
    text::appendValidUtf8(out, t.text);
  }
}

void putText(std::string& out, uint32_t field, std::string_view s) {
  putText(out, field, Text(s));
}

void putFixed64(std::string& out, uint32_t field, uint64_t v) {
  // proto3 reads an absent field as zero, so nothing is written for it.
  if (v == 0) return;
  putTag(out, field, Fixed64);
  putLittleEndian(out, v);
}

void putFixed32(std::string& out, uint32_t field, uint32_t v) {
  if (v == 0) return;
  putTag(out, field, Fixed32);
  putLittleEndian(out, v);
}

void putEnum(std::string& out, uint32_t field, int v) {
  if (v == 0) return;
  putTag(out, field, Varint);
  // Sign-extends a negative value to 64 bits, as protobuf does for enums.
  putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
std::string_view asBytes(const std::array<uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

// AnyValue is a oneof: its member is written even when it holds its default.
size_t scalarValueSize(const AttrValue& v) {
  if (std::holds_alternative<bool>(v)) return 2;
  // A negative number becomes a large unsigned one: -1 takes ten bytes, eleven with its tag.
  if (const auto* i = std::get_if<int64_t>(&v)) return 1 + varintSize(static_cast<uint64_t>(*i));
  // For a double, a tag and eight bytes. A string would end here too, so strings must be measured
  // as Text instead.
  return 9;
}

void putStringValue(std::string& out, uint32_t field, const Text& t) {
  // Two lengths nest here: a text of 5 bytes makes an AnyValue of 7.
  putLength(out, field, fieldSize(1, t.size));
  putText(out, 1, t);
}

// Attributes are most of what a record holds, so they are written through a pointer into room made once for
// each: their sizes are known before a byte is written.
char* writeVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Like writeVarint, writes without a bounds check and returns the position after the last byte;
// the caller must have made room from the measured sizes.
char* writeText(char* p, uint32_t field, const Text& t) {
  p = writeVarint(p, (field << 3) | Length);
  p = writeVarint(p, t.size);
  if (t.size == t.text.size()) {
    std::memcpy(p, t.text.data(), t.size);
  } else {
    std::string valid;
    text::appendValidUtf8(valid, t.text);
    // Copies t.size bytes, so validUtf8Size and appendValidUtf8 must agree on the length.
    std::memcpy(p, valid.data(), t.size);
  }
  return p + t.size;
}

// A KeyValue with its texts measured.
struct MeasuredKeyValue {
  explicit MeasuredKeyValue(const KeyValue& kv) : key(kv.key), value(kv.value) {
    if (const auto* s = std::get_if<std::string>(&kv.value)) textValue.emplace(*s);
    // Sizes are built from the inside out. Key "a" with integer 5: the value takes 2 bytes, the
    // key field 3 and the value field 4, so size is 7.
    valueSize = textValue ? fieldSize(1, textValue->size) : scalarValueSize(value);
    size = fieldSize(1, key.size) + fieldSize(2, valueSize);
  }
  Text key;
  // A reference, so the KeyValue must outlive the measurement.
  const AttrValue& value;
  std::optional<Text> textValue;
  size_t valueSize;
  size_t size;
};

char* writeKeyValueBody(char* p, const MeasuredKeyValue& kv) {
  p = writeText(p, 1, kv.key);
  p = writeVarint(p, (2 << 3) | Length);
  p = writeVarint(p, kv.valueSize);
  // The AnyValue field numbers are 1 for string, 2 for bool, 3 for integer and 4 for double. Each
  // branch must write exactly valueSize bytes.
  if (kv.textValue) return writeText(p, 1, *kv.textValue);
  if (const auto* b = std::get_if<bool>(&kv.value)) {
    *p++ = (2 << 3) | Varint;
    *p++ = static_cast<char>(*b ? 1 : 0);
  } else if (const auto* i = std::get_if<int64_t>(&kv.value)) {
    *p++ = (3 << 3) | Varint;
    p = writeVarint(p, static_cast<uint64_t>(*i));
  } else {
    *p++ = (4 << 3) | Fixed64;
    uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(kv.value));
    for (int k = 0; k < 8; ++k) *p++ = static_cast<char>((bits >> (8 * k)) & 0xff);
  }
  return p;
}

void putAttributes(std::string& out, uint32_t field, const Attributes& attrs) {
  for (const auto& kv : attrs) {
    MeasuredKeyValue m(kv);
    size_t at = out.size();
    out.resize(at + fieldSize(field, m.size));
    // Taken after the resize, which may move the storage; it is no longer valid once the next
    // attribute grows the string.
    char* p = out.data() + at;
    p = writeVarint(p, (field << 3) | Length);
    p = writeVarint(p, m.size);
    writeKeyValueBody(p, m);
  }
}

// A message whose body is written by `body` into scratch first, then copied in behind its length.
template <class Body>
void putMessage(std::string& out, std::string& scratch, uint32_t field, Body body) {
  // While body runs, scratch is its output, so a nested putMessage on the same scratch would erase
  // what was already written.
  scratch.clear();
  body(scratch);
  putBytes(out, field, scratch);
}

void putSpanBody(std::string& out, std::string& scratch, const SpanData& s) {
  putBytes(out, 1, asBytes(s.context.traceId));
  putBytes(out, 2, asBytes(s.context.spanId));
  if (!s.context.traceState.empty()) putText(out, 3, s.context.traceState);
  // A root span has no parent, shown by an all-zero id, and the field is left out.
  if (!allZero(s.parentSpanId)) putBytes(out, 4, asBytes(s.parentSpanId));
  if (!s.name.empty()) putText(out, 5, s.name);
  // The enum's number goes out unchanged, so it must match the protocol's numbering.
  putEnum(out, 6, static_cast<int>(s.kind));
  putFixed64(out, 7, s.startUnixNano);
  putFixed64(out, 8, s.endUnixNano);
  putAttributes(out, 9, s.attributes);
  for (const auto& e : s.events) {
    putMessage(out, scratch, 11, [&](std::string& ev) {
      putFixed64(ev, 1, e.timeUnixNano);
      if (!e.name.empty()) putText(ev, 2, e.name);
      putAttributes(ev, 3, e.attributes);
    });
  }
  if (s.status != StatusCode::Unset) {
    putMessage(out, scratch, 15, [&](std::string& st) {
      if (!s.statusMessage.empty()) putText(st, 2, s.statusMessage);
      putEnum(st, 3, static_cast<int>(s.status));
    });
  }
  putFixed32(out, 16, s.context.flags);
}

void putLogRecordBody(std::string& out, const LogData& r) {
  putFixed64(out, 1, r.timeUnixNano);
  putEnum(out, 2, r.severityNumber);
  if (!r.severityText.empty()) putText(out, 3, r.severityText);
  // Written even for an empty body, so the record still carries a string value.
  putStringValue(out, 5, Text(r.body));
  putAttributes(out, 6, r.attributes);
  // The flags and span id depend on the trace id and are left out without one.
  if (!allZero(r.traceId)) {
    putFixed32(out, 8, r.flags);
    putBytes(out, 9, asBytes(r.traceId));
    putBytes(out, 10, asBytes(r.spanId));
  }
  putFixed64(out, 11, r.observedUnixNano);
}

// The request for items grouped by resource, each run of items sharing one as
//   <group> = 1 { resource = 1 { attributes = 1 ... }, <scope group> = 2 { scope = 1 { name = 1 }, <item> = 2
//   ... } }
// with each item's body written by putItem.
template <class Item, class PutItem>
std::string exportRequest(const std::vector<Item>& items, std::string_view scope, PutItem putItem) {
  std::string out, encodedItems, body, scratch, resource;
  Text scopeName(scope);
  size_t scopeSize = scope.empty() ? 0 : fieldSize(1, scopeName.size);
  for (size_t i = 0; i < items.size();) {
    // Resources are compared by address and only neighbours are joined: items with resources A, A,
    // B, A give three groups. Null is a group of its own, written without a resource.
    const Resource* itemsResource = items[i].resource.get();
    encodedItems.clear();
    for (; i < items.size() && items[i].resource.get() == itemsResource; ++i) {
      body.clear();
      putItem(body, scratch, items[i]);
      putBytes(encodedItems, 2, body);
    }
    resource.clear();
    if (itemsResource) putAttributes(resource, 1, itemsResource->attributes);
    // The encoded items already include their tags and lengths, so their size is added as it is.
    size_t scopeGroupSize = fieldSize(1, scopeSize) + encodedItems.size();
    size_t groupSize = (itemsResource ? fieldSize(1, resource.size()) : 0) + fieldSize(2, scopeGroupSize);
    out.reserve(out.size() + fieldSize(1, groupSize));
    putLength(out, 1, groupSize);
    if (itemsResource) putBytes(out, 1, resource);
    putLength(out, 2, scopeGroupSize);
    // With an empty scope name this writes a scope message of length zero.
    putLength(out, 1, scopeSize);
    if (!scope.empty()) putText(out, 1, scopeName);
    out += encodedItems;
  }
  return out;
}

}  // namespace

std::string exportTraceRequest(const std::vector<SpanData>& spans, std::string_view scope) {
  return exportRequest(spans, scope, [](std::string& out, std::string& scratch, const SpanData& s) {
    putSpanBody(out, scratch, s);
  });
}

std::string exportLogsRequest(const std::vector<LogData>& records, std::string_view scope) {
  // Log records hold no event or status messages, so the scratch buffer goes unused.
  return exportRequest(records, scope,
                       [](std::string& out, std::string&, const LogData& r) { putLogRecordBody(out, r); });
}

// Returns the message body without an outer tag or length; a caller embedding it must add those.
std::string keyValue(const KeyValue& kv) {
  MeasuredKeyValue m(kv);
  std::string out(m.size, '\0');
  writeKeyValueBody(out.data(), m);
  return out;
}

}  // namespace platform::telemetry::otlp::wire
