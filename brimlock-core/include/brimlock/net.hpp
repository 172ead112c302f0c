#pragma once
// Networking helpers of the transfer core.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace brimlock::net {

using IpAddr = boost::asio::ip::address;
using Ipv4Addr = boost::asio::ip::address_v4;
using Ipv6Addr = boost::asio::ip::address_v6;

// ---------------------------------------------------------------------------
// Local addresses and route classification
// ---------------------------------------------------------------------------

// How a peer is reached, as shown on the page. The numbers travel in events.
enum class RouteKind : std::uint8_t {
  waiting = 0,
  lan = 1,
  direct = 2,
  tunnel = 3,    // set by the caller for the tunnel route, never by classification
  tunneled = 4,  // 198.18.0.0/15, typical of proxy tools' virtual adapters
  overlay = 5,   // 100.64.0.0/10, typical of overlay VPNs
};

// Page key ("waiting", "lan", ...) and display label of a route kind.
std::string_view route_kind_key(RouteKind kind);
std::string_view route_kind_label(RouteKind kind);

struct SocketAddrV4 {
  Ipv4Addr ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
  std::string to_string() const;  // "10.0.0.7:4000"
};

// Flow information and scope are always 0 for the addresses we publish.
struct SocketAddrV6 {
  Ipv6Addr ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddrV6&) const = default;
  std::string to_string() const;  // "[2a01:4f8::1]:4000"
};

// One address of one interface, as the system lists it.
struct InterfaceRecord {
  std::string name;
  IpAddr addr;
};

// What endpoint selection looks at: the addresses the system would use as
// source toward the internet (one per family) and every interface address
// (loopback already left out), in the system's order.
struct HostAddrs {
  std::optional<Ipv4Addr> default_v4;
  std::optional<Ipv6Addr> default_v6;
  std::vector<IpAddr> interface_addrs;
};

// Targets for finding the default-route source addresses: documentation
// addresses, so no real host is ever addressed (and a UDP connect sends nothing).
inline constexpr std::string_view kDefaultRouteTargetV4 = "192.0.2.1:9";
inline constexpr std::string_view kDefaultRouteBindV4 = "0.0.0.0:0";
inline constexpr std::string_view kDefaultRouteTargetV6 = "[2001:db8::1]:9";
inline constexpr std::string_view kDefaultRouteBindV6 = "[::]:0";

// The source address the system would pick toward `target` from a UDP socket
// bound to `bind` ("a.b.c.d:port" or "[v6]:port"). None on any failure or
// when the result is unspecified.
std::optional<IpAddr> route_local_addr(std::string_view target, std::string_view bind);

// Every address of every interface (getifaddrs), in the system's order; empty
// when the listing fails.
std::vector<InterfaceRecord> list_interfaces();

// The records' addresses without loopback ones (127.0.0.0/8, ::1).
std::vector<IpAddr> interface_addrs(std::span<const InterfaceRecord> records);
std::vector<IpAddr> interface_addrs();

// The live view: both default-route addresses and the interface addresses.
HostAddrs host_addrs();

bool is_private_ipv4(const Ipv4Addr& ip);  // 10/8, 172.16/12, 192.168/16
bool is_global_ipv6(const Ipv6Addr& ip);   // 2000::/3 outside 2001:db8::/32

// Private IPv4 addresses, the default-route one first (LAN discovery).
std::vector<Ipv4Addr> private_ipv4_addrs(const HostAddrs& host);
std::vector<Ipv4Addr> private_ipv4_addrs();

// At most 2 IPv4 endpoints worth publishing for a share on `port`.
std::vector<SocketAddrV4> lan_ipv4_endpoints(const HostAddrs& host, std::uint16_t port);
std::vector<SocketAddrV4> lan_ipv4_endpoints(std::uint16_t port);

// At most 1 global IPv6 endpoint worth publishing for a share on `port`.
std::vector<SocketAddrV6> ipv6_endpoints(const HostAddrs& host, std::uint16_t port);
std::vector<SocketAddrV6> ipv6_endpoints(std::uint16_t port);

RouteKind classify_route(const IpAddr& peer);

void push_unique_ipv4(std::vector<Ipv4Addr>& list, const Ipv4Addr& ip);

}  // namespace brimlock::net
