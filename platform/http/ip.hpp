// IP addresses and network blocks as trusted-proxy lists use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace platform::http {

// An IPv4 address is held as 4 bytes (IPv4-mapped IPv6 addresses count as IPv4), an IPv6 one as 16.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t length = 0;  // 4 or 16

  static std::optional<IP> parse(std::string_view text);  // dotted quad or IPv6 text, no zone
  static IP from(const boost::asio::ip::address& a);
  std::string toString() const;  // canonical text
};

struct NetworkBlock {
  IP base;
  int prefix = 0;

  // "10.0.0.0/8", "2001:db8::/32"; host bits may be set and are cleared.
  static std::optional<NetworkBlock> parseCIDR(std::string_view text);
  static NetworkBlock single(const IP& ip) { return {ip, ip.length * 8}; }
  bool contains(const IP& ip) const;
};

}  // namespace platform::http
