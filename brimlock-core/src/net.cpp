/*
 * Finds this host's own addresses and sorts peer addresses into route kinds. The default-route
 * source addresses come from route_local_addr, which has the kernel pick a source address for a
 * UDP socket connected to a fixed target. Interface addresses come from getifaddrs, with loopback
 * removed. host_addrs gathers both into a HostAddrs, and the endpoint builders filter and rank
 * that record into the few addresses published to a peer: at most two IPv4 and one IPv6.
 * classify_route maps a peer address onto a RouteKind, and the key and label helpers give that
 * kind's stable text and display text.
 */
#include "brimlock/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace brimlock::net {

// ---------------------------------------------------------------------------
// Local addresses and route classification
// ---------------------------------------------------------------------------

std::string_view route_kind_key(RouteKind kind) {
  // Stable machine key for each kind; an enum value outside the listed cases falls through to
  // "waiting".
  switch (kind) {
    case RouteKind::waiting: return "waiting";
    case RouteKind::lan: return "lan";
    case RouteKind::direct: return "direct";
    case RouteKind::tunnel: return "tunnel";
    case RouteKind::tunneled: return "tunneled";
    case RouteKind::overlay: return "overlay";
  }
  return "waiting";
}

// Display text for each kind; a value outside the listed cases gets the waiting label, as in
// route_kind_key.
std::string_view route_kind_label(RouteKind kind) {
  switch (kind) {
    case RouteKind::waiting: return "等待连接";
    case RouteKind::lan: return "局域网直连";
    case RouteKind::direct: return "公网直连";
    case RouteKind::tunnel: return "Cloudflare 隧道";
    case RouteKind::tunneled: return "经代理虚拟网卡";
    case RouteKind::overlay: return "经虚拟组网 (VPN)";
  }
  return "等待连接";
}

std::string SocketAddrV4::to_string() const {
  return ip.to_string() + ":" + std::to_string(port);
}

std::string SocketAddrV6::to_string() const {
  // Brackets keep the address's own colons apart from the port separator, as in [2001:db8::1]:443.
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

namespace {

// Socket address text ("a.b.c.d:port" or "[v6]:port") as a sockaddr.
struct RawSockAddr {
  // The storage is large enough for either family; len tells the socket calls how much of it to
  // read.
  sockaddr_storage storage{};
  socklen_t len = 0;
};

std::optional<RawSockAddr> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed directly by ':' and at least one more character, so
    // "[::1]" and "[::1]x1" are rejected here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host from port, so an unbracketed IPv6 host fails inet_pton below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  // from_chars into uint16_t rejects values above 65535 as out of range, and the end check rejects
  // trailing text such as "80x"; port 0 is accepted.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }
  // inet_pton needs a NUL-terminated string, which a string_view slice does not provide.
  std::string host_z(host);
  RawSockAddr out;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host_z.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (inet_pton(AF_INET, host_z.c_str(), &sa->sin_addr) != 1) return std::nullopt;
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// Copies the raw network-order bytes and, for IPv6, the scope id as well. A null pointer or a
// family other than IPv4 or IPv6 gives nullopt.
std::optional<IpAddr> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    Ipv4Addr::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IpAddr(Ipv4Addr(b));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    Ipv6Addr::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IpAddr(Ipv6Addr(b, in6->sin6_scope_id));
  }
  return std::nullopt;
}

bool is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6().is_loopback();
}

bool in_v4_net(const Ipv4Addr& ip, std::uint32_t net, int prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets an explicit all-zero mask that
  // matches every address. With prefix 12 the shift is 20, giving mask 0xfff00000.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip.to_uint() & mask) == (net & mask);
}

// Packs the four octets most significant first, so v4(10,0,0,0) is 0x0a000000, the same form
// Ipv4Addr::to_uint returns.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

bool is_link_local_v4(const Ipv4Addr& ip) { return in_v4_net(ip, v4(169, 254, 0, 0), 16); }
bool is_shared_space_v4(const Ipv4Addr& ip) { return in_v4_net(ip, v4(100, 64, 0, 0), 10); }
bool is_tunneled_v4(const Ipv4Addr& ip) { return in_v4_net(ip, v4(198, 18, 0, 0), 15); }

// The same address with scope 0, compared and published over its 16 bytes.
Ipv6Addr bare_v6(const Ipv6Addr& ip) { return Ipv6Addr(ip.to_bytes()); }

// The local source address toward the IPv4 default-route target, or nullopt when there is none or
// it is not IPv4.
std::optional<Ipv4Addr> default_route_v4() {
  auto a = route_local_addr(kDefaultRouteTargetV4, kDefaultRouteBindV4);
  if (a && a->is_v4()) return a->to_v4();
  return std::nullopt;
}

std::optional<Ipv6Addr> default_route_v6() {
  auto a = route_local_addr(kDefaultRouteTargetV6, kDefaultRouteBindV6);
  if (a && a->is_v6()) return a->to_v6();
  return std::nullopt;
}

RouteKind classify_v4(const Ipv4Addr& ip) {
  if (is_tunneled_v4(ip)) return RouteKind::tunneled;
  if (is_shared_space_v4(ip)) return RouteKind::overlay;
  auto b = ip.to_bytes();
  bool lan = is_private_ipv4(ip) || ip.to_uint() == 0xffffffffu || b[0] == 127 ||
             is_link_local_v4(ip) || in_v4_net(ip, v4(224, 0, 0, 0), 4) || ip.to_uint() == 0 ||
             in_v4_net(ip, v4(192, 0, 2, 0), 24) || in_v4_net(ip, v4(198, 51, 100, 0), 24) ||
             in_v4_net(ip, v4(203, 0, 113, 0), 24) || b[0] > 239;
  return lan ? RouteKind::lan : RouteKind::direct;
}

}  // namespace

// A UDP connect sends no packet; it only makes the kernel choose a route and bind a local address,
// which getsockname then reports. The socket family follows the bind address, so a target of the
// other family makes the steps fail and gives nullopt.
std::optional<IpAddr> route_local_addr(std::string_view target, std::string_view bind) {
  auto to = parse_socket_addr(target);
  auto from = parse_socket_addr(bind);
  if (!to || !from) return std::nullopt;
  int fd = ::socket(from->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddr> result;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from->storage), from->len) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to->storage), to->len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    result = from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
  }
  ::close(fd);
  // An all-zero local address means no usable source was chosen, so it is treated as a failure.
  if (result && result->is_unspecified()) return std::nullopt;
  return result;
}

std::vector<InterfaceRecord> list_interfaces() {
  std::vector<InterfaceRecord> out;
  ifaddrs* list = nullptr;
  // If getifaddrs fails the result is simply empty; no error is reported.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Skips entries with no address or a non-IP family, such as link-layer entries.
    auto addr = from_sockaddr(it->ifa_addr);
    if (!addr) continue;
    // A null interface name is stored as an empty string; each address of an interface becomes its
    // own record.
    out.push_back({it->ifa_name ? it->ifa_name : "", *addr});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IpAddr> interface_addrs(std::span<const InterfaceRecord> records) {
  std::vector<IpAddr> out;
  for (const auto& r : records) {
    if (!is_loopback(r.addr)) out.push_back(r.addr);
  }
  return out;
}

std::vector<IpAddr> interface_addrs() {
  auto records = list_interfaces();
  return interface_addrs(records);
}

// Both default-route probes and one interface scan run on every call; nothing is cached.
HostAddrs host_addrs() {
  return HostAddrs{default_route_v4(), default_route_v6(), interface_addrs()};
}

bool is_private_ipv4(const Ipv4Addr& ip) {
  return in_v4_net(ip, v4(10, 0, 0, 0), 8) || in_v4_net(ip, v4(172, 16, 0, 0), 12) ||
         in_v4_net(ip, v4(192, 168, 0, 0), 16);
}

// True only inside 2000::/3 (top three bits 001), excluding the 2001:db8::/32 documentation
// prefix. Unique-local, link-local and loopback addresses all give false.
bool is_global_ipv6(const Ipv6Addr& ip) {
  auto b = ip.to_bytes();
  bool documentation = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
  return (b[0] & 0xe0) == 0x20 && !documentation;
}

// Puts the default-route address first when it is private, then the other private interface
// addresses in scan order, each listed once.
std::vector<Ipv4Addr> private_ipv4_addrs(const HostAddrs& host) {
  std::vector<Ipv4Addr> out;
  if (host.default_v4 && is_private_ipv4(*host.default_v4)) out.push_back(*host.default_v4);
  for (const auto& a : host.interface_addrs) {
    if (a.is_v4() && is_private_ipv4(a.to_v4())) push_unique_ipv4(out, a.to_v4());
  }
  return out;
}

std::vector<Ipv4Addr> private_ipv4_addrs() {
  // Skips the IPv6 default-route probe, whose result this list never reads.
  return private_ipv4_addrs(HostAddrs{default_route_v4(), std::nullopt, interface_addrs()});
}

std::vector<SocketAddrV4> lan_ipv4_endpoints(const HostAddrs& host, std::uint16_t port) {
  std::optional<Ipv4Addr> preferred;
  if (host.default_v4 && is_private_ipv4(*host.default_v4)) preferred = host.default_v4;
  std::vector<Ipv4Addr> private_list;
  std::vector<Ipv4Addr> shared_list;
  for (const auto& a : host.interface_addrs) {
    if (!a.is_v4()) continue;
    Ipv4Addr ip = a.to_v4();
    auto b = ip.to_bytes();
    // Gateway-style .1 addresses are usually host-only or hotspot adapters.
    if (b[0] == 127 || is_link_local_v4(ip) || b[3] == 1 || ip == preferred) continue;
    if (is_private_ipv4(ip)) {
      private_list.push_back(ip);
    } else if (is_shared_space_v4(ip)) {
      shared_list.push_back(ip);
    }
  }
  // The preferred address is skipped in the loop and placed first here, so it cannot appear twice.
  std::vector<Ipv4Addr> joined;
  if (preferred) joined.push_back(*preferred);
  for (const auto& ip : private_list) push_unique_ipv4(joined, ip);
  for (const auto& ip : shared_list) push_unique_ipv4(joined, ip);
  std::vector<SocketAddrV4> out;
  // Returns at most two endpoints, all with the same port.
  for (std::size_t i = 0; i < joined.size() && i < 2; ++i) out.push_back({joined[i], port});
  return out;
}

std::vector<SocketAddrV4> lan_ipv4_endpoints(std::uint16_t port) {
  return lan_ipv4_endpoints(HostAddrs{default_route_v4(), std::nullopt, interface_addrs()}, port);
}

// Scope ids are cleared before comparing, so one address seen with different scopes counts once.
// Only the first global address is returned, which is the default-route one when that address is
// global.
std::vector<SocketAddrV6> ipv6_endpoints(const HostAddrs& host, std::uint16_t port) {
  std::vector<Ipv6Addr> list;
  auto push_unique = [&list](const Ipv6Addr& ip) {
    Ipv6Addr bare = bare_v6(ip);
    if (std::find(list.begin(), list.end(), bare) == list.end()) list.push_back(bare);
  };
  if (host.default_v6 && is_global_ipv6(*host.default_v6)) push_unique(*host.default_v6);
  for (const auto& a : host.interface_addrs) {
    if (a.is_v6() && is_global_ipv6(a.to_v6())) push_unique(a.to_v6());
  }
  std::vector<SocketAddrV6> out;
  if (!list.empty()) out.push_back({list.front(), port});
  return out;
}

std::vector<SocketAddrV6> ipv6_endpoints(std::uint16_t port) {
  return ipv6_endpoints(HostAddrs{std::nullopt, default_route_v6(), interface_addrs()}, port);
}

RouteKind classify_route(const IpAddr& peer) {
  if (peer.is_v4()) return classify_v4(peer.to_v4());
  Ipv6Addr ip = peer.to_v6();
  // An IPv4-mapped address (::ffff:a.b.c.d) is classified by its last four bytes, exactly as the
  // plain IPv4 peer would be.
  if (ip.is_v4_mapped()) {
    auto b = ip.to_bytes();
    return classify_v4(Ipv4Addr({b[12], b[13], b[14], b[15]}));
  }
  // Any non-global IPv6 peer, such as a link-local or unique-local one, counts as lan.
  return is_global_ipv6(ip) ? RouteKind::direct : RouteKind::lan;
}

// Linear search that keeps the order in which addresses were first seen.
void push_unique_ipv4(std::vector<Ipv4Addr>& list, const Ipv4Addr& ip) {
  if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

}  // namespace brimlock::net
