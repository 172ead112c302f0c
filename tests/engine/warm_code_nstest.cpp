// The warm code as the pairing service sees it: when it is created,
// re-published, handed out and released.
#include <thread>

#include <gtest/gtest.h>

#include "brimlock/log.hpp"
#include "brimlock/pair.hpp"
#include "engine_testing.hpp"

namespace corvane::engine::testing {
namespace {

using brimlock::pair::CreateReq;
using brimlock::pair::UpdateReq;

constexpr const char* kHost = "quiet-river-ab12.trycloudflare.com";

// Sets the manual clock to `secs` after the warm code was acquired.
void age_to(EngineHarness& h, std::uint64_t secs) {
  auto warm = h.warm_code();
  ASSERT_TRUE(warm);
  auto target = warm->acquired_at + std::chrono::seconds(secs);
  ASSERT_GE(target, h.clock->now());
  h.clock->advance(target - h.clock->now());
  std::this_thread::sleep_for(50ms);  // the ticker's tick for the new time
}

class WarmCodeTest : public ::testing::Test {
 protected:
  WarmCodeTest() {
    brimlock::log::set_sink([logs = logs_](const brimlock::log::Event& e) {
      std::string line = e.target + " " + e.message;
      for (auto& f : e.fields) line += " " + f.name + "=" + f.value;
      std::lock_guard lock(logs->mu);
      logs->lines.push_back(std::move(line));
    });
  }
  ~WarmCodeTest() override { brimlock::log::set_sink({}); }

  // Every manage token seen must stay out of the logs and the events.
  void expect_tokens_kept_secret() {
    std::lock_guard lock(logs_->mu);
    EXPECT_FALSE(logs_->lines.empty());
    for (auto& token : tokens_) {
      for (auto& l : logs_->lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
      for (auto& e : h.events.events()) EXPECT_EQ(e.find(token), std::string::npos) << e;
    }
  }

  void acquire_and_wait() {
    auto before = h.warm_code();
    h.engine->warm_pair(false);
    ASSERT_TRUE(eventually([&] {
      auto w = h.warm_code();
      return w && (!before || w->lease.channel != before->lease.channel);
    }));
    ASSERT_TRUE(eventually([&] { return !h.engine->shared->acquiring_warm_code.load(); }));
    tokens_.push_back(h.warm_code()->lease.manage_token);
  }
  std::size_t count(const std::string& method) const {
    auto m = svc.methods();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), method));
  }

  struct Logs {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Logs> logs_ = std::make_shared<Logs>();
  std::vector<std::string> tokens_;
  PairService svc;
  EngineHarness h;
};

TEST_F(WarmCodeTest, AgeLimitsAsTheServiceSeesThem) {
  // A tunnel that never reports a host: the code is published without one.
  use_fake_tunnel("silent");
  acquire_and_wait();
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST"}));
  CreateReq first = last_create(svc);
  EXPECT_EQ(first.port, 1);
  EXPECT_EQ(first.tunnel, std::nullopt);
  EXPECT_NE(svc.requests().back().body.find("\"tunnel\":null"), std::string::npos);

  // 109 s: kept as it is (no host change).
  age_to(h, 109);
  h.engine->warm_pair(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.methods().size(), 1u);

  // 110 s: released and replaced.
  const std::string old_channel = h.warm_code()->lease.channel;
  age_to(h, 110);
  acquire_and_wait();
  EXPECT_EQ(svc.calls()[1], "DELETE /pair/" + old_channel);
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST", "DELETE", "POST"}));

  // The tunnel comes up with a host: the same channel is re-published with
  // it, port 1 again, and its age starts anew.
  use_fake_tunnel("normal");
  h.engine->retry_tunnel();
  ASSERT_TRUE(eventually([&] {
    auto cell = current_tunnel(*h.engine->shared);
    return cell && tunnel_host_of(cell->get()).has_value();
  }));
  age_to(h, 100);
  const auto republished_at = h.clock->now();
  h.engine->warm_pair(false);
  ASSERT_TRUE(eventually([&] { return count("PUT") == 1; }));
  auto put = svc.requests().back();
  EXPECT_EQ(put.target, "/pair/" + h.warm_code()->lease.channel);
  UpdateReq upd = UpdateReq::from_json(put.body).value();
  EXPECT_EQ(upd.port, 1);
  EXPECT_EQ(upd.tunnel, kHost);
  EXPECT_EQ(h.warm_code()->acquired_at, republished_at);
  EXPECT_EQ(h.warm_code()->tunnel_host, kHost);

  // A send takes a code aged 139 s...
  age_to(h, 139);
  auto taken = take_warm_code(h.engine->shared);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(h.warm_code());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("DELETE"), 1u);

  // ...but not one aged 140 s, which is released. A new code now carries the host.
  acquire_and_wait();
  EXPECT_EQ(last_create(svc).tunnel, kHost);
  EXPECT_EQ(last_create(svc).port, 1);
  const std::string aged = h.warm_code()->lease.channel;
  age_to(h, 140);
  EXPECT_FALSE(take_warm_code(h.engine->shared));
  ASSERT_TRUE(eventually([&] { return count("DELETE") == 2; }));
  EXPECT_EQ(svc.calls().back(), "DELETE /pair/" + aged);

  // The ticker keeps a code at 154 s and releases it at 155 s on its own.
  acquire_and_wait();
  const std::string expiring = h.warm_code()->lease.channel;
  age_to(h, 154);
  h.advance(std::chrono::milliseconds(900), 300ms, 20ms);
  EXPECT_TRUE(h.warm_code());
  EXPECT_EQ(count("DELETE"), 2u);
  age_to(h, 155);
  h.advance(std::chrono::milliseconds(600), 300ms, 20ms);
  ASSERT_TRUE(eventually([&] { return count("DELETE") == 3; }));
  EXPECT_FALSE(h.warm_code());
  EXPECT_EQ(svc.calls().back(), "DELETE /pair/" + expiring);
  EXPECT_EQ(count("POST"), 4u);
  expect_tokens_kept_secret();
}

class SlowPostTest : public ::testing::Test {
 protected:
  static brimlock::standin::Options slow() {
    brimlock::standin::Options o;
    o.post_delay = 800ms;
    return o;
  }
  PairService svc{slow()};
  EngineHarness h;
};

TEST_F(SlowPostTest, TwoWarmupsInQuickSuccessionCreateOneChannel) {
  use_fake_tunnel("normal");
  h.engine->warm_pair(false);
  std::this_thread::sleep_for(10ms);
  h.engine->warm_pair(false);
  ASSERT_TRUE(eventually([&] { return h.warm_code().has_value(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST"}));
}

TEST_F(WarmCodeTest, NothingHappensWhileTheTunnelIsInUse) {
  use_fake_tunnel("normal");
  {
    TunnelUse use = tunnel_use_begin(h.engine->shared);
    h.engine->warm_pair(false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(h.tunnel_running());
  }
  // Forced (a send that needs a code) it goes ahead even during a use.
  TunnelUse use = tunnel_use_begin(h.engine->shared);
  warm_pair(h.engine->shared, true);
  ASSERT_TRUE(eventually([&] { return h.warm_code().has_value(); }));
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST"}));
}

TEST_F(WarmCodeTest, ARefusedCreationLeavesNoCodeAndTheNextWarmupTriesAgain) {
  use_fake_tunnel("normal");
  PairService full([] {
    brimlock::standin::Options o;
    o.max_channels = 0;
    return o;
  }());
  h.engine->warm_pair(false);
  ASSERT_TRUE(eventually([&] { return full.methods().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !h.engine->shared->acquiring_warm_code.load(); }));
  EXPECT_FALSE(h.warm_code());
  h.engine->warm_pair(false);
  ASSERT_TRUE(eventually([&] { return full.methods().size() == 2; }));
}

TEST_F(SlowPostTest, AnAbortedAcquisitionDoesNotBlockTheNextOne) {
  use_fake_tunnel("normal");
  auto shared = h.engine->shared;
  shared->acquiring_warm_code = true;
  auto task = rt::spawn(shared->executor(), acquire_warm_code_task(shared, false));
  ASSERT_TRUE(eventually([&] { return svc.methods().size() == 1; }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return !shared->acquiring_warm_code.load(); }));
  EXPECT_FALSE(h.warm_code());
  h.engine->warm_pair(false);
  ASSERT_TRUE(eventually([&] { return h.warm_code().has_value(); }));
  EXPECT_EQ(svc.methods(), (std::vector<std::string>{"POST", "POST"}));
}

// A shutdown that meets a warm-code acquisition at any of its steps leaves
// nothing behind it: no tunnel started after it, no code kept, and a code
// created meanwhile is given back.
TEST(WarmCodeShutdown, AnAcquisitionMetByShutdownLeavesNothingBehind) {
  struct Row {
    std::string step;
    std::string tunnel;  // the fake tunnel program's mode
    rt::Duration post_delay;
    // Brings an acquisition to the step (or does nothing); false when it
    // could not.
    std::function<bool(EngineHarness&, PairService&)> before;
    std::function<void(EngineHarness&)> after;  // right after the shutdown
  };
  auto start_and_wait = [](std::function<bool(EngineHarness&, PairService&)> at) {
    return [at](EngineHarness& h, PairService& svc) {
      h.engine->warm_pair(false);
      return eventually([&] { return at(h, svc); });
    };
  };
  const std::vector<Row> rows = {
      {"asked for after the shutdown", "normal", {}, [](EngineHarness&, PairService&) { return true; },
       [](EngineHarness& h) { h.engine->warm_pair(false); }},
      {"waiting for the tunnel host", "silent", {},
       start_and_wait([](EngineHarness& h, PairService&) { return h.tunnel_running(); }), [](EngineHarness&) {}},
      {"creating the code", "normal", 800ms,
       start_and_wait([](EngineHarness&, PairService& svc) { return !svc.methods().empty(); }),
       [](EngineHarness&) {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    brimlock::standin::Options o;
    o.post_delay = row.post_delay;
    PairService svc(o);
    EngineHarness h;
    use_fake_tunnel(row.tunnel);
    ASSERT_TRUE(row.before(h, svc));
    h.engine->shutdown();
    row.after(h);
    // Longer than the acquisition's wait for a host and the slow creation.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(eventually([&] { return !h.engine->shared->acquiring_warm_code.load(); }));
    EXPECT_FALSE(h.warm_code());
    EXPECT_FALSE(h.tunnel_running());
    EXPECT_EQ(h.listener_port(), 0);
    EXPECT_TRUE(tunnel::registered_child_pids().empty());
    EXPECT_TRUE(eventually([&] { return svc.held() == 0; })) << ::testing::PrintToString(svc.calls());
  }
}

}  // namespace
}  // namespace corvane::engine::testing
