// The probe race on its own, with fake probes on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "brimlock/recv/route.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;

namespace {

using Race = ProbeRace<std::string>;

// Sleeps on the clock, then answers; counts how many such probes are alive.
rt::Task<ProbeResult<std::string>> fake(std::shared_ptr<rt::Clock> clock, rt::Duration after,
                                        ProbeResult<std::string> answer,
                                        std::shared_ptr<std::atomic<int>> started = nullptr) {
  // The increment runs only when the task first resumes, so a probe held back by a head start
  // leaves `started` at 0 until its delay has passed, which is what
  // DelayedProbeStartsOnlyAfterItsHeadStart checks.
  if (started) ++*started;
  // A waiting probe is one sleeper on the manual clock, and the tests count sleepers to know who
  // is waiting. A zero delay does not stay on the clock: DeadlineAddsTimeoutLine expects only two
  // sleepers while a 0s probe is also running.
  co_await clock->sleep_for(after);
  co_return answer;
}

// `fatal` defaults to false. The tests compare whole failure vectors, so label, text and the fatal
// flag must all match.
ProbeFailure fail(std::string label, std::string text, bool fatal = false) {
  return {std::move(label), std::move(text), fatal};
}

// Probes reach the clock from runtime threads, so this polls up to 2000 times at 1ms each.
// Advancing before every sleeper has registered would let a probe miss that advance. The ASSERT
// reports the real count if the poll runs out.
void wait_for_sleepers(rt::ManualClock& c, std::size_t n) {
  for (int i = 0; i < 2000 && c.sleepers() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c.sleepers(), n);
}

// The clock is shared by the race and every fake probe, so only the test thread moves time.
struct Fixture {
  rt::Runtime runtime{2};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();

  // Builds the race on the runtime, runs it as a task and returns its handle.
  template <class Setup>
  rt::TaskHandle<RaceOutcome<std::string>> start(Setup setup) {
    // The lambda captures nothing and takes executor, clock and setup as parameters, which keeps
    // them alive in the coroutine frame after the temporary lambda is gone. Setup runs before
    // `run`, so every `start` call comes before the race begins.
    return rt::spawn(runtime.executor(),
                     [](rt::Executor ex, std::shared_ptr<rt::Clock> clock,
                        Setup setup) -> rt::Task<RaceOutcome<std::string>> {
                       Race race(ex, clock);
                       setup(race, clock);
                       // DeadlineAddsTimeoutLine shows that this deadline fires at 40s on the
                       // manual clock and not at 39s.
                       auto out = co_await race.run(kSelectionDeadline);
                       co_return out;
                     }(runtime.executor(), clock, std::move(setup)));
  }
  // Blocks the test thread until the race task ends. If the task panicked, `r` is not ok and the
  // panic text is printed, but `value()` is still read.
  RaceOutcome<std::string> join(rt::TaskHandle<RaceOutcome<std::string>>& h) {
    auto r = rt::block_on(runtime.executor(), h.join());
    EXPECT_TRUE(r.ok()) << r.panic();
    return std::move(r.value());
  }
};

}  // namespace

// The timeline is as follows. At 1s A fails without being fatal and is recorded. At 2s B answers
// and wins. C (30s) and the deadline are then cancelled.
TEST(ProbeRace, FirstSuccessWinsAndStopsTheRest) {
  Fixture f;
  auto failures_seen = std::make_shared<std::atomic<int>>(0);
  auto h = f.start([failures_seen](Race& race, std::shared_ptr<rt::Clock> clock) {
    race.on_failure = [failures_seen](const ProbeFailure&) { ++*failures_seen; };
    race.start(fake(clock, 1s, fail("A", "refused")));
    race.start(fake(clock, 2s, std::string("B")));
    race.start(fake(clock, 30s, std::string("C")));
  });
  // All four must be asleep before the first advance, or one of them would miss it.
  wait_for_sleepers(*f.clock, 4);  // three probes and the deadline
  f.clock->advance(1s);
  // Waits until A's failure has been handled, so the race has recorded it before B becomes due.
  // Otherwise both would be pending after the second advance, and B could win before A is
  // collected.
  for (int i = 0; i < 2000 && failures_seen->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  f.clock->advance(1s);
  auto out = f.join(h);
  ASSERT_TRUE(out.winner);
  EXPECT_EQ(*out.winner, "B");
  EXPECT_EQ(out.failures, (std::vector<ProbeFailure>{fail("A", "refused")}));
  // Zero sleepers proves the race cancelled the 30s probe and its own deadline rather than leaving
  // them pending.
  wait_for_sleepers(*f.clock, 0);  // the slow probe and the deadline were stopped
}

// No clock advance happens here. The 0s fatal failure alone ends the race, and the pending 30s
// probe is cancelled.
TEST(ProbeRace, FatalFailureEndsAtOnce) {
  Fixture f;
  auto h = f.start([](Race& race, std::shared_ptr<rt::Clock> clock) {
    race.start(fake(clock, 30s, std::string("slow")));
    race.start(fake(clock, 0s, fail("L", "busy", true)));
  });
  auto out = f.join(h);
  EXPECT_FALSE(out.winner);
  ASSERT_TRUE(out.fatal);
  EXPECT_EQ(out.fatal->text, "busy");
  wait_for_sleepers(*f.clock, 0);
}

// The deadline is 40s. At 39s only A's failure exists and the race must still be open. At 40s the
// race ends with no winner, and a timeout entry is added after the probe failures.
TEST(ProbeRace, DeadlineAddsTimeoutLine) {
  Fixture f;
  auto h = f.start([](Race& race, std::shared_ptr<rt::Clock> clock) {
    race.start(fake(clock, 0s, fail("A", "refused")));
    race.start(fake(clock, 100s, std::string("late")));
  });
  // Two sleepers are the 100s probe and the deadline. The 0s failure has already finished.
  wait_for_sleepers(*f.clock, 2);
  f.clock->advance(39s);
  // Gives a wrongly early completion 10ms of real time to show up before `finished()` is checked.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.finished());
  f.clock->advance(1s);
  auto out = f.join(h);
  EXPECT_FALSE(out.winner);
  EXPECT_EQ(out.failures, (std::vector<ProbeFailure>{fail("A", "refused"), fail("选路", "超时")}));
}

// The head start is 1s here: at 999ms the probe has not started, and 1ms more starts it.
TEST(ProbeRace, DelayedProbeStartsOnlyAfterItsHeadStart) {
  Fixture f;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto h = f.start([started](Race& race, std::shared_ptr<rt::Clock> clock) {
    race.start(fake(clock, 0s, std::string("tunnel"), started), kTunnelHeadStart);
  });
  // The held-back probe sleeps for its head start before its own 0s sleep ever runs.
  wait_for_sleepers(*f.clock, 2);  // the held-back probe and the deadline
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started->load(), 0);
  f.clock->advance(999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started->load(), 0);
  f.clock->advance(1ms);
  auto out = f.join(h);
  EXPECT_EQ(started->load(), 1);
  ASSERT_TRUE(out.winner);
  EXPECT_EQ(*out.winner, "tunnel");
}

// The clock never moves, so the deadline cannot be what ends this race. It ends because both
// started probes failed and no finds were fed.
TEST(ProbeRace, EndsWhenAllProbesFailedAndFindsClosed) {
  Fixture f;
  auto h = f.start([](Race& race, std::shared_ptr<rt::Clock> clock) {
    race.start(fake(clock, 0s, fail("A", "1")));
    race.start(fake(clock, 0s, fail("B", "2")));
  });
  auto out = f.join(h);
  EXPECT_FALSE(out.winner);
  EXPECT_EQ(out.failures.size(), 2u);
}

// `mark_seen` pre-registers A's URL. Both copies of A are therefore skipped, and only B reaches
// the probe factory. The 100s probe keeps the race open until B's probe answers.
TEST(ProbeRace, MulticastFindsAreProbedOncePerUrl) {
  Fixture f;
  auto [tx, rx] = rt::channel<net::SocketAddrV4>(f.runtime.executor(), 8);
  auto probed = std::make_shared<std::vector<std::string>>();
  // The receiver is held in a shared_ptr so the setup lambda captures a copyable handle. The
  // receiver is then moved out once inside setup.
  auto rxp = std::make_shared<rt::Receiver<net::SocketAddrV4>>(std::move(rx));
  auto h = f.start([rxp, probed](Race& race, std::shared_ptr<rt::Clock> clock) {
    race.mark_seen("http://10.99.0.2:4000");
    race.start(fake(clock, 100s, std::string("never")));
    race.feed_finds(std::move(*rxp), [clock, probed](Candidate c) {
      probed->push_back(c.label);
      return fake(clock, 0s, c.url == "http://10.99.0.3:4000" ? ProbeResult<std::string>(c.label)
                                                             : ProbeResult<std::string>(fail(c.label, "no")));
    });
  });
  auto ip = [](const char* s) { return boost::asio::ip::make_address_v4(s); };
  // The channel holds 8 items, so these three sends complete without a reader. Sending A twice
  // checks that a repeated find is not probed again.
  rt::block_on(f.runtime.executor(), [](rt::Sender<net::SocketAddrV4> tx, net::SocketAddrV4 a,
                                        net::SocketAddrV4 b) -> rt::Task<void> {
    co_await tx.send(a);
    co_await tx.send(a);
    co_await tx.send(b);
  }(tx, {ip("10.99.0.2"), 4000}, {ip("10.99.0.3"), 4000}));
  auto out = f.join(h);
  ASSERT_TRUE(out.winner);
  EXPECT_EQ(*out.winner, "局域网 10.99.0.3:4000 (组播找到)");
  // The label of a multicast find is built from its address, with a suffix marking it as found by
  // multicast.
  EXPECT_EQ(*probed, std::vector<std::string>{"局域网 10.99.0.3:4000 (组播找到)"});
}
