// Shutdown, construction and the shared-state operations.
#include <dirent.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "brimlock/host.hpp"
#include "engine_testing.hpp"

namespace corvane::engine::testing {
namespace {

std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// Shutdown returns at once; the child's exit, the closed port and the DELETE of the warm code's
// channel are awaited with eventually because they finish in the background.
TEST(EngineShutdown, ReleasesTheWarmCodeOnceAndEndsTheTunnel) {
  PairService svc;
  EngineHarness h;
  use_fake_tunnel("normal");
  h.engine->warm_pair(false);
  ASSERT_TRUE(eventually([&] { return h.warm_code().has_value(); }));
  ASSERT_TRUE(eventually([&] { return tunnel::registered_child_pids().size() == 1; }));
  const std::uint32_t child = tunnel::registered_child_pids()[0];
  const std::string channel = h.warm_code()->lease.channel;
  const std::uint16_t port = h.listener_port();

  auto start = std::chrono::steady_clock::now();
  h.engine->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);  // waits for nothing
  EXPECT_FALSE(h.warm_code());
  EXPECT_FALSE(h.tunnel_running());
  EXPECT_EQ(h.listener_port(), 0);
  EXPECT_TRUE(tunnel::registered_child_pids().empty());
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  EXPECT_TRUE(eventually([&] { return !port_open(port); }));
  ASSERT_TRUE(eventually([&] { return count_of(svc.calls(), "DELETE /pair/" + channel) == 1; }));

  // A second shutdown has nothing left to release.
  h.engine->shutdown();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST", "DELETE"}));
  EXPECT_EQ(svc.held(), 0u);
}

// A warm code still being acquired when the window closes is given back too,
// and settle() returns once that is done.
TEST(EngineShutdown, SettleWaitsForACodeBeingAcquiredAndItsRelease) {
  PairService svc([] {
    brimlock::standin::Options o;
    o.post_delay = 500ms;
    return o;
  }());
  EngineHarness h;
  use_fake_tunnel("error");
  h.engine->warm_pair(false);
  // The shutdown comes while the service holds the creation: the acquisition
  // has nothing to stop before, only a code to give back.
  ASSERT_TRUE(eventually([&] { return !svc.methods().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  h.engine->shutdown();
  EXPECT_TRUE(h.engine->settle(5s));
  // At least 300 ms shows that settle actually waited for the delayed creation and the release
  // after it, instead of returning at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST", "DELETE"}));
  EXPECT_EQ(svc.held(), 0u);
  EXPECT_FALSE(h.warm_code());
  // Nothing left: at once.
  EXPECT_TRUE(h.engine->settle(0ms));
}

// Even with the manual clock moved 2 s, an engine that started nothing must emit no event and send
// no request, health check included.
TEST(EngineShutdown, WithNothingRunningDoesNothingVisible) {
  PairService svc;
  EngineHarness h;
  h.engine->shutdown();
  h.advance(2s);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.events.events().empty());
  EXPECT_TRUE(svc.requests().empty());
}

TEST(EngineState, SessionIdsStartAtOneAndAreShared) {
  EngineHarness h;
  EXPECT_EQ(h.engine->next_id(), 1);
  EXPECT_EQ(h.engine->next_id(), 2);
  EXPECT_EQ(h.engine->next_id(), 3);
}

// tunnel_use_begin stamps last_activity when the use starts, and ending it stamps it again: built
// + 5 s at start, built + 12 s after the 7 s advance. Moving a TunnelUse must not count it twice,
// and only the moved-to object decrements on destruction.
TEST(EngineState, ATunnelUseMovesTheIdleClockAtBothEnds) {
  EngineHarness h;
  auto& shared = *h.engine->shared;
  auto last = [&] {
    std::lock_guard lock(shared.activity_mu);
    return shared.last_activity;
  };
  const auto built = last();
  h.clock->advance(5s);
  {
    TunnelUse outer = tunnel_use_begin(h.engine->shared);
    EXPECT_EQ(last(), built + 5s);
    TunnelUse moved = std::move(outer);  // one use, still counted once
    EXPECT_EQ(shared.active_tunnel_uses.load(), 1u);
    h.clock->advance(7s);
  }
  EXPECT_EQ(last(), built + 12s);
  EXPECT_EQ(shared.active_tunnel_uses.load(), 0u);
}

// Counts the process's threads named corvane-win through /proc/self/task, which is Linux-only; the
// count must equal the runtime size.
TEST(EngineState, WorkerThreadsAreNamed) {
  EngineHarness h;
  auto named = [] {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "corvane-win") ++n;
    }
    ::closedir(d);
    return n;
  };
  EXPECT_TRUE(eventually([&] { return named() == h.engine->runtime->size(); }));
}

// The name is read from config.json with its surrounding spaces trimmed; without a harness, the
// test halts the engine itself.
TEST(EngineState, TheDeviceNameComesFromTheSettings) {
  test::Sandbox sandbox;
  test::write_text(sandbox.data_home() / "Corvane" / "config.json", R"({"deviceName":"  书房电脑 ","saveDir":"","language":"zh-CN","autoStart":false})");
  RecordingSink sink;
  auto engine = make_engine(sink.sink(), EngineOptions{.clock = std::make_shared<rt::ManualClock>()});
  EXPECT_EQ(brimlock::host::device_name_override(), "书房电脑");
  engine->halt();
}

}  // namespace
}  // namespace corvane::engine::testing
