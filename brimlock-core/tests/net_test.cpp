/*
 * Exercises the address helpers in brimlock::net with table-driven cases. It covers route-kind
 * naming, sorting an address into a route kind, filtering interface records, choosing the LAN IPv4
 * and global IPv6 endpoints to publish, first-occurrence deduplication and refusing malformed
 * socket text. Small helpers turn literal text into Boost.Asio addresses and turn result lists
 * back into strings, so each expectation compares plain text. Every case builds its own HostAddrs,
 * so no state carries from one row to the next.
 */
#include <gtest/gtest.h>

#include "brimlock/net.hpp"

using namespace brimlock::net;

namespace {

// Boost.Asio's make_address overloads without an error_code throw on bad text, so every literal in
// these tables must parse or the test aborts.
IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }
Ipv4Addr ip4(const char* text) { return boost::asio::ip::make_address_v4(text); }
Ipv6Addr ip6(const char* text) { return boost::asio::ip::make_address_v6(text); }

// Keeps the input order, which the order-sensitive expectations below depend on.
std::vector<IpAddr> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (const char* t : texts) out.push_back(ip(t));
  return out;
}

template <class T>
std::vector<std::string> strings(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.to_string());
  return out;
}

}  // namespace

// Pins the enum's numeric values as 0 through 5 in declaration order, along with each key and
// label. Reordering the enum or renaming a key fails here.
TEST(RouteKind, KeysAndLabels) {
  struct Case {
    RouteKind kind;
    int value;
    const char* key;
    const char* label;
  } cases[] = {
      {RouteKind::waiting, 0, "waiting", "等待连接"},
      {RouteKind::lan, 1, "lan", "局域网直连"},
      {RouteKind::direct, 2, "direct", "公网直连"},
      {RouteKind::tunnel, 3, "tunnel", "Cloudflare 隧道"},
      {RouteKind::tunneled, 4, "tunneled", "经代理虚拟网卡"},
      {RouteKind::overlay, 5, "overlay", "经虚拟组网 (VPN)"},
  };
  for (const auto& c : cases) {
    // The cast to int makes a failure print a number instead of raw bytes for the enum.
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(route_kind_key(c.kind), c.key);
    EXPECT_EQ(route_kind_label(c.kind), c.label);
  }
}

TEST(ClassifyRoute, Table) {
  struct Case {
    const char* addr;
    RouteKind kind;
  } cases[] = {
      {"198.19.255.1", RouteKind::tunneled},
      {"198.18.0.0", RouteKind::tunneled},
      {"198.17.255.255", RouteKind::direct},
      {"198.20.0.1", RouteKind::direct},
      {"100.127.0.1", RouteKind::overlay},
      {"100.64.0.0", RouteKind::overlay},
      {"100.63.255.255", RouteKind::direct},
      {"100.128.0.1", RouteKind::direct},
      {"10.1.2.3", RouteKind::lan},
      {"172.16.0.1", RouteKind::lan},
      {"172.31.255.255", RouteKind::lan},
      {"172.32.0.1", RouteKind::direct},
      {"192.168.1.1", RouteKind::lan},
      {"192.0.0.1", RouteKind::direct},
      {"0.0.0.0", RouteKind::lan},
      {"0.0.0.1", RouteKind::direct},
      {"127.0.0.1", RouteKind::lan},
      {"169.254.10.20", RouteKind::lan},
      {"224.0.0.251", RouteKind::lan},
      {"239.255.255.250", RouteKind::lan},
      {"240.0.0.1", RouteKind::lan},
      {"250.1.1.1", RouteKind::lan},
      {"255.255.255.255", RouteKind::lan},
      {"192.0.2.7", RouteKind::lan},
      {"198.51.100.1", RouteKind::lan},
      {"203.0.113.9", RouteKind::lan},
      {"8.8.8.8", RouteKind::direct},
      {"::ffff:10.1.2.3", RouteKind::lan},
      {"::ffff:198.18.0.1", RouteKind::tunneled},
      {"::ffff:100.64.0.1", RouteKind::overlay},
      {"::ffff:8.8.8.8", RouteKind::direct},
      {"::1.2.3.4", RouteKind::lan},  // IPv4-compatible, not mapped
      {"fe80::1", RouteKind::lan},
      {"fd12::5", RouteKind::lan},
      {"::1", RouteKind::lan},
      {"::", RouteKind::lan},
      {"2001:db8::5", RouteKind::lan},
      {"2400:cb00::1", RouteKind::direct},
      {"3fff::1", RouteKind::direct},
      {"4000::1", RouteKind::lan},
      {"ff02::1", RouteKind::lan},
  };
  for (const auto& c : cases) {
    // Both sides are cast to int so a mismatch prints numbers, and the address is streamed so the
    // failing row is named.
    EXPECT_EQ(static_cast<int>(classify_route(ip(c.addr))), static_cast<int>(c.kind)) << c.addr;
  }
}

TEST(InterfaceAddrs, LeavesOutLoopbackKeepsOrder) {
  std::vector<InterfaceRecord> records{
      {"lo", ip("127.0.0.1")},     {"lo", ip("::1")},          {"eth0", ip("192.168.0.23")},
      {"lo", ip("127.1.2.3")},     {"eth0", ip("fe80::1")},    {"wg0", ip("100.70.1.5")},
      {"eth0", ip("2a01:4f8::1")},
  };
  EXPECT_EQ(interface_addrs(records), ips({"192.168.0.23", "fe80::1", "100.70.1.5", "2a01:4f8::1"}));
}

TEST(LanIpv4Endpoints, Selection) {
  struct Case {
    const char* what;
    std::optional<const char*> default_v4;
    std::vector<IpAddr> addrs;
    std::vector<std::string> expected;
  } cases[] = {
      {"loopback and link-local only", std::nullopt, ips({"127.0.0.1", "169.254.10.20"}), {}},
      {"host-only .1 skipped", "192.168.0.23", ips({"192.168.56.1", "192.168.0.23"}),
       {"192.168.0.23:4000"}},
      {"default route first", "10.0.0.9", ips({"192.168.0.23", "10.0.0.9"}),
       {"10.0.0.9:4000", "192.168.0.23:4000"}},
      {"private before shared space", std::nullopt, ips({"100.70.1.5", "10.0.0.7"}),
       {"10.0.0.7:4000", "100.70.1.5:4000"}},
      {"at most two", "192.168.0.23", ips({"10.0.0.7", "10.0.0.8", "192.168.0.23"}),
       {"192.168.0.23:4000", "10.0.0.7:4000"}},
      {"preferred kept even when .1", "192.168.0.1", ips({"192.168.0.1", "10.0.0.7"}),
       {"192.168.0.1:4000", "10.0.0.7:4000"}},
      {"public default not preferred", "8.8.4.4", ips({"8.8.4.4", "172.20.0.5"}),
       {"172.20.0.5:4000"}},
      {"shared-space default comes from the walk", "100.70.1.5", ips({"100.70.1.5"}),
       {"100.70.1.5:4000"}},
      {"public and IPv6 ignored", std::nullopt, ips({"203.0.113.5", "2a01:4f8::1", "8.8.8.8"}), {}},
      {"duplicates folded", std::nullopt, ips({"10.0.0.7", "10.0.0.7", "100.70.1.5", "100.70.1.5"}),
       {"10.0.0.7:4000", "100.70.1.5:4000"}},
      {"nothing", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    HostAddrs host;
    // Leaving default_v4 unset models a host with no IPv4 default route.
    if (c.default_v4) host.default_v4 = ip4(*c.default_v4);
    host.interface_addrs = c.addrs;
    EXPECT_EQ(strings(lan_ipv4_endpoints(host, 4000)), c.expected) << c.what;
  }
}

TEST(PrivateIpv4Addrs, DefaultRouteFirstThenPrivateInOrder) {
  struct Case {
    std::optional<const char*> default_v4;
    std::vector<IpAddr> addrs;
    std::vector<std::string> expected;
  } cases[] = {
      {"192.168.0.23", ips({"10.0.0.7", "192.168.0.23", "100.70.1.5", "192.168.56.1"}),
       {"192.168.0.23", "10.0.0.7", "192.168.56.1"}},
      {"8.8.4.4", ips({"8.8.4.4", "169.254.1.1", "172.16.9.9"}), {"172.16.9.9"}},
      {std::nullopt, ips({"fd12::5", "172.31.0.1"}), {"172.31.0.1"}},
  };
  for (const auto& c : cases) {
    HostAddrs host;
    if (c.default_v4) host.default_v4 = ip4(*c.default_v4);
    host.interface_addrs = c.addrs;
    EXPECT_EQ(strings(private_ipv4_addrs(host)), c.expected);
  }
}

// At most one IPv6 endpoint is published. A global default route wins; otherwise the first global
// address from the walk is used. ULA, documentation and link-local addresses never qualify, and a
// mapped address counts as IPv4.
TEST(Ipv6Endpoints, OnlyOneGlobalAddress) {
  struct Case {
    const char* what;
    std::optional<const char*> default_v6;
    std::vector<IpAddr> addrs;
    std::vector<std::string> expected;
  } cases[] = {
      {"ULA and documentation never", std::nullopt, ips({"fd12::5", "2001:db8::5", "fe80::1"}), {}},
      {"global from the walk", std::nullopt, ips({"fd12::5", "2a01:4f8::1", "2a01:4f8::2"}),
       {"[2a01:4f8::1]:4000"}},
      {"default route first", "2a01:4f8::2", ips({"2a01:4f8::1", "2a01:4f8::2"}),
       {"[2a01:4f8::2]:4000"}},
      {"non-global default ignored", "fd12::5", ips({"fd12::5", "2400:cb00::7"}),
       {"[2400:cb00::7]:4000"}},
      {"IPv4 ignored", std::nullopt, ips({"10.0.0.7", "::ffff:8.8.8.8"}), {}},
  };
  for (const auto& c : cases) {
    HostAddrs host;
    if (c.default_v6) host.default_v6 = ip6(*c.default_v6);
    host.interface_addrs = c.addrs;
    EXPECT_EQ(strings(ipv6_endpoints(host, 4000)), c.expected) << c.what;
  }
}

// The input carries scope id 3, but the published endpoint must have scope 0, so its text form has
// no zone suffix.
TEST(Ipv6Endpoints, PublishedWithoutScope) {
  HostAddrs host;
  host.interface_addrs.push_back(IpAddr(Ipv6Addr(ip6("2a01:4f8::1").to_bytes(), 3)));
  auto eps = ipv6_endpoints(host, 9);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].ip.scope_id(), 0u);
  EXPECT_EQ(eps[0].to_string(), "[2a01:4f8::1]:9");
}

// A later repeat is ignored rather than moved, so the list keeps first-seen order.
TEST(PushUniqueIpv4, KeepsFirstOccurrence) {
  std::vector<Ipv4Addr> list;
  for (const char* t : {"10.0.0.1", "10.0.0.2", "10.0.0.1"}) push_unique_ipv4(list, ip4(t));
  EXPECT_EQ(strings(list), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// Each text must be refused: empty, no port, empty port, port above 65535, unclosed bracket,
// unbracketed IPv6 with a port, a host name, and junk after the port.
TEST(RouteLocalAddr, RefusesMalformedText) {
  for (const char* bad : {"", "192.0.2.1", "192.0.2.1:", "192.0.2.1:99999", "[2001:db8::1:9",
                          "2001:db8::1:9", "host.example:9", "192.0.2.1:9x"}) {
    EXPECT_FALSE(route_local_addr(bad, "0.0.0.0:0")) << bad;
  }
  // The second argument is parsed too, so a valid first address paired with unparsable local text
  // still fails.
  EXPECT_FALSE(route_local_addr("192.0.2.1:9", "nonsense"));
}
