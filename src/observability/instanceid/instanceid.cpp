/*
 * Works out the instance identifier on the first Get, under a once flag so that concurrent first
 * callers wait for one result, and then returns a reference to that same string.
 */
#include "observability/instanceid/instanceid.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "platform/core/env.hpp"

namespace observability::instanceid {
namespace {

std::string randomUuid() {
  std::array<unsigned char, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string compute() {
  std::string fixed = platform::getenv("OTEL_SERVICE_INSTANCE_ID");
  if (!fixed.empty()) return fixed;
  char host[256] = {};
  std::string uuid = randomUuid();
  // Passing one byte less than the buffer keeps a final zero even when a long name is cut.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host) + "-" + uuid;
  return uuid;
}

std::string id;
std::once_flag once;

}  // namespace

const std::string& Get() {
  std::call_once(once, [] { id = compute(); });
  return id;
}

}  // namespace observability::instanceid
