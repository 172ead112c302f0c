// Runs in a fresh network namespace: only loopback, until a test adds a veth pair.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brimlock/net.hpp"

using namespace brimlock::net;

namespace {

// Changing interfaces is only safe in a namespace of our own.
bool isolated() {
  for (const auto& r : list_interfaces()) {
    if (r.name != "lo") return false;
  }
  return true;
}

void sh(const char* command) { ASSERT_EQ(std::system(command), 0) << command; }

// A veth pair whose one end carries a few LAN-like addresses and the default routes.
void add_lan_interface() {
  sh("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
     " && ip addr add 192.168.56.1/24 dev v0 && ip addr add 10.99.7.5/24 dev v0"
     " && ip route add default via 10.99.7.1"
     " && ip -6 addr add fd12::5/64 dev v0 nodad && ip -6 addr add 2a01:4f8::5/64 dev v0 nodad"
     " && ip -6 route add default via 2a01:4f8::1 dev v0");
}

}  // namespace

TEST(LocalAddrsNs, LoopbackOnlyHostPublishesNothing) {
  if (!isolated()) GTEST_SKIP() << "run through tools/netns-run";
  EXPECT_FALSE(route_local_addr(kDefaultRouteTargetV4, kDefaultRouteBindV4));
  EXPECT_FALSE(route_local_addr(kDefaultRouteTargetV6, kDefaultRouteBindV6));
  EXPECT_TRUE(interface_addrs().empty());
  EXPECT_TRUE(private_ipv4_addrs().empty());
  EXPECT_TRUE(lan_ipv4_endpoints(4000).empty());
  EXPECT_TRUE(ipv6_endpoints(4000).empty());
}

TEST(LocalAddrsNs, RouteLocalAddrReadsTheSourceAddress) {
  auto a = route_local_addr("127.0.0.1:9", "0.0.0.0:0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "127.0.0.1");
  auto b = route_local_addr("[::1]:9", "[::]:0");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_string(), "::1");
  // Mixed families cannot connect.
  EXPECT_FALSE(route_local_addr("[::1]:9", "0.0.0.0:0"));
}

TEST(LocalAddrsNs, LiveSelectionOnALan) {
  if (!isolated()) GTEST_SKIP() << "run through tools/netns-run";
  add_lan_interface();
  auto v4 = route_local_addr(kDefaultRouteTargetV4, kDefaultRouteBindV4);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->to_string(), "10.99.7.5");
  auto v6 = route_local_addr(kDefaultRouteTargetV6, kDefaultRouteBindV6);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to_string(), "2a01:4f8::5");

  auto addrs = interface_addrs();
  for (const auto& a : addrs) EXPECT_FALSE(a.is_loopback()) << a.to_string();

  auto lan = lan_ipv4_endpoints(4000);
  ASSERT_EQ(lan.size(), 1u);  // 192.168.56.1 is a .1 address
  EXPECT_EQ(lan[0].to_string(), "10.99.7.5:4000");

  auto priv = private_ipv4_addrs();
  ASSERT_EQ(priv.size(), 2u);
  EXPECT_EQ(priv[0].to_string(), "10.99.7.5");
  EXPECT_EQ(priv[1].to_string(), "192.168.56.1");

  auto v6eps = ipv6_endpoints(4000);
  ASSERT_EQ(v6eps.size(), 1u);
  EXPECT_EQ(v6eps[0].to_string(), "[2a01:4f8::5]:4000");
}
