// The online check: what the page is told, and what it prepares.
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "brimlock/pair.hpp"
#include "engine_testing.hpp"

namespace corvane::engine::testing {
namespace {

// Every check first sends kChecking, then ends with kOnline or kOffline.
constexpr const char* kChecking = R"({"type":"onlineState","online":false,"checking":true})";
constexpr const char* kOffline = R"({"type":"onlineState","online":false,"checking":false})";
constexpr const char* kOnline = R"({"type":"onlineState","online":true,"checking":false})";

// Counts the lines of a file; the tests read the fake tunnel's start log with it as the number of
// tunnel starts. A missing file gives 0.
std::size_t lines_in(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// The pair URL points at a port where nothing listens; the 200 ms pause gives any wrongly started
// tunnel, listener or warm-code acquisition time to show up.
TEST(OnlineCheck, UnreachableServiceIsOfflineAndStartsNothing) {
  EngineHarness h;
  ::setenv("BRIMLOCK_PAIR_URL", refused_url().c_str(), 1);
  use_fake_tunnel("normal");
  h.engine->check_online();
  ASSERT_TRUE(h.events.wait_count("onlineState", 2, 3500ms));
  EXPECT_EQ(h.events.events(), (std::vector<std::string>{kChecking, kOffline}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(h.tunnel_running());
  EXPECT_EQ(h.listener_port(), 0);
  EXPECT_FALSE(h.engine->shared->acquiring_warm_code.load());
}

// The 2.5 to 4.5 second window brackets a three-second limit on the health check; methods() leaves
// out /health, so an empty list means no pair was created after the timeout.
TEST(OnlineCheck, AHealthCheckThatHangsIsOfflineAfterThreeSeconds) {
  brimlock::standin::Options o;
  o.hang_health = true;
  PairService svc(o);
  EngineHarness h;
  use_fake_tunnel("normal");
  auto start = std::chrono::steady_clock::now();
  h.engine->bootstrap_online();
  ASSERT_TRUE(h.events.wait_count("onlineState", 2, 6s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LE(took, 4500ms);
  EXPECT_EQ(h.events.events(), (std::vector<std::string>{kChecking, kOffline}));
  EXPECT_FALSE(h.tunnel_running());
  EXPECT_TRUE(svc.methods().empty());
}

// Two overlapping checks each report, but together they start one tunnel, register one child
// process and create one pair.
TEST(OnlineCheck, HealthyServicePreparesOneTunnelAndOneWarmCode) {
  PairService svc;
  EngineHarness h;
  const auto starts = h.sandbox.root() / "starts.log";
  use_fake_tunnel("normal", starts.string());
  // Two checks in quick succession.
  h.engine->check_online();
  h.engine->check_online();
  ASSERT_TRUE(h.events.wait_count("onlineState", 4, 5s));
  auto online = h.events.of_type("onlineState");
  EXPECT_EQ(std::count(online.begin(), online.end(), kOnline), 2);
  EXPECT_EQ(std::count(online.begin(), online.end(), kChecking), 2);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!h.warm_code() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h.warm_code());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_in(starts), 1u);
  EXPECT_EQ(tunnel::registered_child_pids().size(), 1u);
  ASSERT_EQ(svc.methods(), std::vector<std::string>{"POST"});
  // Port 1 is also the value wait_published treats as not yet published.
  EXPECT_EQ(last_create(svc).port, 1);

  // While a send uses the tunnel, a check reports and keeps the tunnel.
  TunnelUse use = tunnel_use_begin(h.engine->shared);
  const std::uint16_t port = h.listener_port();
  h.events.clear();
  h.engine->check_online();
  ASSERT_TRUE(h.events.wait_count("onlineState", 2, 5s));
  EXPECT_EQ(h.events.events(), (std::vector<std::string>{kChecking, kOnline}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.listener_port(), port);
  EXPECT_EQ(lines_in(starts), 1u);
  EXPECT_EQ(svc.methods().size(), 1u);
}

}  // namespace
}  // namespace corvane::engine::testing
