/*
 * Reads and writes addresses and tests them against network blocks, working on raw bytes in
 * network order. parse() and from() both fold IPv4-mapped IPv6 addresses into four bytes, so the
 * same client compares equal in either form. parseCIDR() clears the host bits of the base, and
 * contains() relies on that, as it masks the tested address but not the base.
 */
#include "platform/http/ip.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>
#include <cstring>

namespace platform::http {

std::optional<IP> IP::parse(std::string_view text) {
  // The limit of 64 leaves room in the buffer for the closing NUL, which inet_pton needs because
  // it takes no length.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.length = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  ip.length = 16;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.length = 4;
  }
  return ip;
}

IP IP::from(const boost::asio::ip::address& a) {
  IP ip;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(ip.bytes.data(), b.data(), 4);
    ip.length = 4;
    return ip;
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return from(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  std::memcpy(ip.bytes.data(), b.data(), 16);
  ip.length = 16;
  return ip;
}

std::string IP::toString() const {
  if (length == 4) {
    // Every request formats its client's address; the library call costs ten times this loop.
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      unsigned v = bytes[i];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      // The test is on v and not on the digit, so the inner zero of 205 is kept: 205 / 10 % 10 is
      // 0 and is still written.
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      if (i < 3) *p++ = '.';
    }
    return std::string(buf, p);
  }
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<NetworkBlock> NetworkBlock::parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // an IPv4-mapped IPv6 text stays an IPv6 block here, as its prefix counts 128 bits
  std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  IP ip;
  std::string a(addr);
  if (addr.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, a.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.length = 4;
  } else {
    if (inet_pton(AF_INET6, a.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.length = 16;
  }
  int prefix = -1;
  // A leading zero is refused, so "/08" fails while "/0" passes.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || p != bits.data() + bits.size() || prefix < 0 || prefix > ip.length * 8)
    return std::nullopt;
  for (int i = 0; i < ip.length; ++i) {
    int keep = std::clamp(prefix - i * 8, 0, 8);
    ip.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return NetworkBlock{ip, prefix};
}

bool NetworkBlock::contains(const IP& ip) const {
  // Without this test an IPv6 address could match an IPv4 block by its first four bytes.
  if (ip.length != base.length) return false;
  for (int i = 0; i < base.length; ++i) {
    int keep = std::clamp(prefix - i * 8, 0, 8);
    uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
    if ((ip.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

}  // namespace platform::http
