// The shared loopback listener and quick tunnel: status reports, restart,
// idle drop, failure.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "brimlock/json.hpp"
#include "engine_testing.hpp"

namespace corvane::engine::testing {
namespace {

// Returns an empty vector when the file does not exist yet. The fake tunnel program appends one
// line per start, so the size of the result is the number of starts.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gives a top-level key of an event text as text: "null" for a JSON null, the string for a string
// value, "?" for any other kind, and "" when the key is absent. The text must parse and be an
// object.
std::string field(const std::string& json, const char* key) {
  auto v = brimlock::json::parse(json).value();
  for (auto& [k, val] : *v.object())
    if (k == key) return val.is_null() ? "null" : (val.string() ? *val.string() : "?");
  return "";
}

// True only when a tunnel cell exists and its current state is ready; connecting, failed or no
// cell at all give false.
bool tunnel_ready(EngineHarness& h) {
  auto cell = current_tunnel(*h.engine->shared);
  return cell && cell->get().kind == tunnel::TunnelState::Kind::ready;
}

// Gives 0 unless exactly one tunnel child is registered. This lets one check cover both "exactly
// one" and "a different one": during a restart that briefly has two pids, the result is 0.
std::uint32_t only_child() {
  auto pids = tunnel::registered_child_pids();
  return pids.size() == 1 ? pids[0] : 0;
}

// svc is declared before h, so the pairing service is built, and its URL set, before the engine
// exists, and it is destroyed after the engine is halted.
class TunnelKeepTest : public ::testing::Test {
 protected:
  std::filesystem::path start_log() const { return h.sandbox.root() / "tunnel-starts.log"; }
  PairService svc;
  EngineHarness h;
};

// Percentages are rounded: 1 of 3 gives 33% and 2 of 3 gives 67%. A total of 0 drops the
// percentage for an ellipsis, even with 5 done.
TEST(TunnelStatusTable, LabelsAndCounters) {
  using S = tunnel::TunnelState;
  struct Row {
    S state;
    const char* json;
  };
  const Row rows[] = {
      {S::off(), R"({"type":"tunnelStatus","state":"off","label":"未启用","host":null,"fetchDone":0,"fetchTotal":0})"},
      {S::downloading(1, 3),
       R"({"type":"tunnelStatus","state":"fetching","label":"首次使用，正在下载跨网组件 33%","host":null,"fetchDone":1,"fetchTotal":3})"},
      {S::downloading(2, 3),
       R"({"type":"tunnelStatus","state":"fetching","label":"首次使用，正在下载跨网组件 67%","host":null,"fetchDone":2,"fetchTotal":3})"},
      {S::downloading(5, 0),
       R"({"type":"tunnelStatus","state":"fetching","label":"首次使用，正在下载跨网组件…","host":null,"fetchDone":5,"fetchTotal":0})"},
      {S::starting(), R"({"type":"tunnelStatus","state":"starting","label":"正在建立跨网通道…","host":null,"fetchDone":0,"fetchTotal":0})"},
      {S::connecting("a.trycloudflare.com"),
       R"({"type":"tunnelStatus","state":"connecting","label":"正在连接跨网节点…","host":"a.trycloudflare.com","fetchDone":0,"fetchTotal":0})"},
      {S::ready("a.trycloudflare.com"),
       R"({"type":"tunnelStatus","state":"ready","label":"跨网通道就绪","host":"a.trycloudflare.com","fetchDone":0,"fetchTotal":0})"},
      {S::failed("boom"),
       R"({"type":"tunnelStatus","state":"failed","label":"跨网通道不可用: boom","host":null,"fetchDone":0,"fetchTotal":0})"},
  };
  for (const Row& r : rows) EXPECT_EQ(engine_event_json(tunnel_status_of(r.state)), r.json);
}

TEST_F(TunnelKeepTest, StatusIsReportedOncePerStateAndNeverWithoutATunnel) {
  // With no tunnel ever asked for, moving the clock produces no status at all.
  h.advance(3s);
  EXPECT_EQ(h.events.count("tunnelStatus"), 0u);

  use_fake_tunnel("slow", {}, 1);
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  // Twice without restart while starting: still one manager.
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  // The slow mode's one-second delay spreads the three states over several steps. The extra 3 s
  // afterwards shows that no state is sent a second time, so the count stays at exactly 3.
  ASSERT_TRUE(h.advance_until([&] { return h.events.count("tunnelStatus") >= 3; }, 600ms, 100ms, 100));
  h.advance(3s);
  auto statuses = h.events.of_type("tunnelStatus");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(field(statuses[0], "state"), "starting");
  EXPECT_EQ(field(statuses[1], "state"), "connecting");
  EXPECT_EQ(field(statuses[1], "host"), "quiet-river-ab12.trycloudflare.com");
  EXPECT_EQ(field(statuses[2], "state"), "ready");
  EXPECT_EQ(field(statuses[2], "label"), "跨网通道就绪");
  EXPECT_EQ(tunnel::registered_child_pids().size(), 1u);
}

TEST_F(TunnelKeepTest, RetryStartsANewTunnelOnTheSameListener) {
  use_fake_tunnel("normal", start_log().string());
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  ASSERT_TRUE(eventually([&] { return tunnel_ready(h) && only_child() != 0; }));
  // The port and pid are kept so the retry can be checked to reuse the listener but replace the
  // child.
  const std::uint16_t port = h.listener_port();
  const std::uint32_t old_child = only_child();

  h.engine->retry_tunnel();
  ASSERT_TRUE(eventually([&] { return tunnel_ready(h) && only_child() != 0 && only_child() != old_child; }));
  EXPECT_EQ(h.listener_port(), port);
  EXPECT_TRUE(eventually([&] { return !process_alive(old_child); }));
  // Equal start lines mean the second child got the same arguments, including the same local URL.
  auto starts = read_lines(start_log());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], starts[1]);
  EXPECT_NE(starts[1].find("http://127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_TRUE(port_open(port));
}

TEST_F(TunnelKeepTest, IdleTunnelAndListenerAreDroppedAfterTenMinutesWithoutUse) {
  use_fake_tunnel("normal");
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  ASSERT_TRUE(eventually([&] { return tunnel_ready(h) && only_child() != 0; }));
  const std::uint16_t port = h.listener_port();
  const std::uint32_t child = only_child();

  // A live use keeps everything, however long.
  {
    // While the TunnelUse is alive, 2000 s of clock in 60 s steps must not drop anything; the idle
    // count starts when it goes out of scope.
    TunnelUse use = tunnel_use_begin(h.engine->shared);
    h.advance(2000s, 60s, 2ms);
    EXPECT_TRUE(h.tunnel_running());
  }
  // 600 s after the use ended, not before.
  h.advance(599s, 60s, 2ms);
  // 599 s plus 0.9 s makes 599.9 s since the use ended, which is still short of the limit. The
  // next 1.2 s brings it to 601.1 s, past it.
  h.advance(900ms, 300ms, 20ms);
  EXPECT_TRUE(h.tunnel_running());
  EXPECT_TRUE(port_open(port));
  h.advance(1200ms, 600ms, 30ms);
  ASSERT_TRUE(eventually([&] { return !h.tunnel_running() && h.listener_port() == 0; }));
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  EXPECT_TRUE(eventually([&] { return !port_open(port); }));
  EXPECT_TRUE(tunnel::registered_child_pids().empty());

  // The next ensure_tunnel builds both again.
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  // ensure_tunnel already holds a new listener when it returns, without any clock movement.
  EXPECT_NE(h.listener_port(), 0);
  EXPECT_TRUE(h.tunnel_running());
}

TEST_F(TunnelKeepTest, ANewListenerAlwaysGetsANewTunnel) {
  // The slot state an interleaved idle drop could leave: a running tunnel
  // whose listener is gone. The next ensure_tunnel must not keep forwarding
  // to the dead port.
  use_fake_tunnel("normal", start_log().string());
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  ASSERT_TRUE(eventually([&] { return tunnel_ready(h); }));
  const std::uint16_t old_port = h.listener_port();
  {
    // Clearing the slot under server_mu leaves the tunnel running with no listener behind it.
    std::lock_guard lock(h.engine->shared->server_mu);
    h.engine->shared->server_slot.reset();
  }
  auto keep = ensure_tunnel(*h.engine->shared, false);
  ASSERT_TRUE(keep);
  // The keep returned must carry a freshly bound port, and the second start line must point the
  // tunnel at that port rather than the old one.
  ASSERT_NE(keep->server->port, old_port);
  ASSERT_TRUE(eventually([&] { return read_lines(start_log()).size() == 2; }));
  EXPECT_NE(read_lines(start_log())[1].find("http://127.0.0.1:" + std::to_string(keep->server->port)),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return tunnel::registered_child_pids().size() == 1; }));
}

TEST(TunnelKeepFailure, AFailingTunnelProgramIsReportedFailed) {
  PairService svc;
  // With the tunnel manager on the manual clock, its retry waits only pass through advance_until.
  // This gives at most 200 steps of 600 ms, or 120 s of clock.
  EngineHarness h(HarnessOptions{.manual_clock = true, .manual_tunnel_clock = true});
  use_fake_tunnel("error");
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  // Its retries wait on the manual clock too.
  ASSERT_TRUE(h.advance_until(
      [&] {
        auto s = h.events.of_type("tunnelStatus");
        return !s.empty() && field(s.back(), "state") == "failed";
      },
      600ms, 50ms, 200));
  auto statuses = h.events.of_type("tunnelStatus");
  EXPECT_EQ(field(statuses.front(), "state"), "starting");
  // The failed label is the fixed prefix followed by exactly the state's message.
  const std::string message = current_tunnel(*h.engine->shared)->get().message;
  EXPECT_NE(message.find("cloudflared"), std::string::npos);
  EXPECT_EQ(field(statuses.back(), "label"), "跨网通道不可用: " + message);
  EXPECT_EQ(field(statuses.back(), "host"), "null");

  // The next ensure_tunnel without restart starts a new manager.
  use_fake_tunnel("normal");
  ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
  // A new manager reports starting as soon as ensure_tunnel returns.
  EXPECT_EQ(current_tunnel(*h.engine->shared)->get().kind, tunnel::TunnelState::Kind::starting);
}

// The status goes out only when it changes, so a page that boots (the first
// one, or one loaded after its web process died) is told it again at the next
// tick; without a tunnel there is still nothing to tell.
TEST(TunnelStatusOnBoot, ABootingPageIsToldTheCurrentStateOnce) {
  // Each final state gets a fresh harness, so its events and tunnel children do not carry over
  // from the other row.
  for (const char* state : {"ready", "failed"}) {
    SCOPED_TRACE(state);
    EngineHarness h(HarnessOptions{.manual_clock = true, .manual_tunnel_clock = true});
    // Offline: the boot's own check leaves the tunnel as it is.
    ::setenv("BRIMLOCK_PAIR_URL", refused_url().c_str(), 1);
    h.engine->bootstrap_online();
    h.advance(3s);
    EXPECT_EQ(h.events.count("tunnelStatus"), 0u);

    use_fake_tunnel(state == std::string("ready") ? "normal" : "error");
    ASSERT_TRUE(ensure_tunnel(*h.engine->shared, false));
    auto last_state = [&] {
      auto s = h.events.of_type("tunnelStatus");
      return s.empty() ? std::string() : field(s.back(), "state");
    };
    ASSERT_TRUE(h.advance_until([&] { return last_state() == state; }, 600ms, 50ms, 200));
    h.advance(3s);
    // Clearing after the state has settled means the count below sees only what the second boot
    // causes.
    h.events.clear();

    h.engine->bootstrap_online();
    // Only 5 steps are allowed, so the repeated status has to come within the next few ticks. The
    // following 3 s then show that it is sent once, not on every tick.
    ASSERT_TRUE(h.advance_until([&] { return last_state() == state; }, 600ms, 50ms, 5));
    h.advance(3s);
    EXPECT_EQ(h.events.count("tunnelStatus"), 1u);
  }
}

}  // namespace
}  // namespace corvane::engine::testing
