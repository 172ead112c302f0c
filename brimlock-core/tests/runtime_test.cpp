/*
 * Tests the rt runtime: spawned coroutine tasks and their handles, channels, the manual clock, the
 * blocking pool and timeouts. Tasks end in one of three ways, each checked through a joined
 * TaskResult: a value, a panic carrying an exception's message, or cancellation by abort. Several
 * tests check what becomes of channel ends, handles and sleepers held after their Runtime is
 * destroyed. Tests that must wait for a task to park either poll a counter or sleep briefly,
 * because spawn returns before the task reaches its first await.
 */
#include "brimlock/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

using namespace brimlock;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

rt::Task<int> sleep_then(std::shared_ptr<rt::Clock> clock, rt::Duration d, int v) {
  co_await clock->sleep_for(d);
  co_return v;
}

// Joins from outside the runtime by blocking the calling thread on the handle's join task.
template <class T>
rt::TaskResult<T> join(rt::Runtime& r, rt::TaskHandle<T> h) {
  return rt::block_on(r.executor(), h.join());
}

// Polls for about two seconds until n tasks are parked on the manual clock, then fails if they are
// not. Advancing the clock earlier would pass by sleepers that have not registered yet.
void wait_for_sleepers(rt::ManualClock& c, std::size_t n) {
  for (int i = 0; i < 2000 && c.sleepers() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c.sleepers(), n);
}

}  // namespace

TEST(Runtime, TaskEndings) {
  rt::Runtime r(2);
  auto ok = rt::spawn(r.executor(), []() -> rt::Task<int> { co_return 7; }());
  auto res = join(r, ok);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), 7);

  // The unreachable co_return is what makes the lambda a coroutine. The thrown message comes back
  // as panic(), and the task is not counted as cancelled.
  auto boom = rt::spawn(r.executor(), []() -> rt::Task<int> {
    throw std::runtime_error("磁盘坏了");
    co_return 0;
  }());
  auto b = join(r, boom);
  EXPECT_FALSE(b.ok());
  EXPECT_FALSE(b.cancelled());
  EXPECT_EQ(b.panic(), "磁盘坏了");

  // Aborting stops the task at the wait it is parked in.
  auto clock = rt::Clock::real();
  auto slow = rt::spawn(r.executor(), sleep_then(clock, 1h, 1));
  slow.abort();
  auto s = join(r, slow);
  EXPECT_TRUE(s.cancelled());
}

// The loop parks 100 times. Aborting after the first pass must stop the whole loop, not just the
// sleep that was in progress.
TEST(Runtime, AbortIsStickyAcrossNestedAwaits) {
  rt::Runtime r(2);
  std::atomic<int> reached{0};
  auto h = rt::spawn(r.executor(), [](std::atomic<int>* reached) -> rt::Task<void> {
    auto clock = rt::Clock::real();
    for (int i = 0; i < 100; ++i) {
      ++*reached;
      co_await clock->sleep_for(50ms);
    }
  }(&reached));
  while (reached == 0) std::this_thread::sleep_for(1ms);
  h.abort();
  auto res = join(r, h);
  EXPECT_TRUE(res.cancelled());
  // Fewer than 100 passes shows that later sleeps were not entered after the abort.
  EXPECT_LT(reached.load(), 100);
}

// A copy of the handle taken from the ScopedTask can still be joined after the scope ends, and it
// reports the abort that the scoped wrapper's destruction caused.
TEST(Runtime, ScopedTaskAbortsOnDrop) {
  rt::Runtime r(2);
  auto clock = rt::Clock::real();
  rt::TaskHandle<int> raw;
  {
    rt::ScopedTask<int> scoped(rt::spawn(r.executor(), sleep_then(clock, 1h, 1)));
    raw = scoped.handle();
  }
  EXPECT_TRUE(join(r, raw).cancelled());
}

TEST(Channel, DrainsBufferAfterLastSenderIsGone) {
  rt::Runtime r(2);
  auto [tx, rx] = rt::channel<int>(r.executor(), 4);
  {
    auto tx2 = tx;
    EXPECT_EQ(tx2.try_send(1), rt::Sender<int>::TrySend::sent);
    EXPECT_EQ(tx.try_send(2), rt::Sender<int>::TrySend::sent);
  }
  tx.close();  // last sender gone with two values buffered
  auto got = rt::block_on(r.executor(), [](rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// With capacity 1 the second value is refused as full and never sent. Closing must still deliver
// the buffered 1 before the end of the stream.
TEST(Channel, EndOfStreamWaitsBehindAFullBuffer) {
  rt::Runtime r(2);
  auto [tx, rx] = rt::channel<int>(r.executor(), 1);
  EXPECT_EQ(tx.try_send(1), rt::Sender<int>::TrySend::sent);
  EXPECT_EQ(tx.try_send(2), rt::Sender<int>::TrySend::full);
  tx.close();
  auto got = rt::block_on(r.executor(), [](rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1}));
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndSendIsCancellable) {
  rt::Runtime r(2);
  auto [tx, rx] = rt::channel<int>(r.executor(), 1);
  EXPECT_EQ(tx.try_send(1), rt::Sender<int>::TrySend::sent);
  // A send blocked on a full channel stops when its task is aborted.
  auto blocked = rt::spawn(r.executor(), [](rt::Sender<int> tx) -> rt::Task<bool> {
    bool sent = co_await tx.send(2);
    co_return sent;
  }(tx));
  // Gives the spawned send time to park on the full channel before it is aborted.
  std::this_thread::sleep_for(20ms);
  blocked.abort();
  EXPECT_TRUE(join(r, blocked).cancelled());

  rx.close();
  // Once the receiver is closed, try_send reports closed, and send returns false at once instead
  // of waiting for space.
  EXPECT_EQ(tx.try_send(3), rt::Sender<int>::TrySend::closed);
  bool sent = rt::block_on(r.executor(), tx.send(4));
  EXPECT_FALSE(sent);
}

// Tearing a runtime down shuts its loops down one after another. The first
// drops a receiver's wait without the channel knowing; the last sender, in a
// task on a later loop, goes only then and must not send into that channel.
TEST(Channel, RuntimeTeardownWithAReceiverWaitingAndASenderOnALaterLoop) {
  rt::Receiver<int> rx;  // outlives the runtime, as one kept in an object does
  std::atomic<bool> waiting{false};
  {
    rt::Runtime r(2);
    // The two executor() calls are taken in order so the receiver's task and the sender's task sit
    // on the loops the comment above describes.
    auto first = r.executor();
    auto later = r.executor();
    auto [tx, rx0] = rt::channel<int>(first, 4);
    rx = std::move(rx0);
    rt::spawn_here(first, [](rt::Receiver<int>* rx, std::atomic<bool>* waiting) -> rt::Task<void> {
      waiting->store(true);
      (void)co_await rx->recv();
    }(&rx, &waiting));
    // The sender lives in this task's frame, and the one-hour timer keeps it there, so it is
    // destroyed only when its loop is shut down.
    rt::spawn_here(later, [](rt::Sender<int> tx) -> rt::Task<void> {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }(std::move(tx)));
    for (int i = 0; i < 2000 && !waiting.load(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
  // The test passes as long as the runtime's teardown finishes without crashing.
  SUCCEED();
}

// Channel ends, task handles and a clock's sleepers kept past their runtime,
// each parked in a different way when it went. Afterwards nothing of the
// runtime runs: every operation on them does nothing, and dropping them
// frees nothing twice.
TEST(Runtime, WhatOutlivesItsRuntimeDoesNothing) {
  rt::Sender<int> to_waiting_receiver;
  rt::Receiver<int> from_waiting_sender;
  rt::Sender<int> beside_waiting_sender;
  rt::TaskHandle<int> parked, finished;
  rt::ScopedTask<int> scoped;
  auto clock = std::make_shared<rt::ManualClock>();
  {
    rt::Runtime r(2);
    auto first = r.executor();
    auto later = r.executor();
    auto [tx_a, rx_a] = rt::channel<int>(first, 4);
    to_waiting_receiver = std::move(tx_a);
    auto waiting_receiver = rt::spawn_here(later, [](rt::Receiver<int> rx) -> rt::Task<int> {
      auto v = co_await rx.recv();
      co_return v.value_or(-1);
    }(std::move(rx_a)));
    // Channel b is filled to its capacity of 1, so the waiting sender parks in send(2).
    // beside_waiting_sender is a second, idle copy of the same sender.
    auto [tx_b, rx_b] = rt::channel<int>(first, 1);
    EXPECT_EQ(tx_b.try_send(1), rt::Sender<int>::TrySend::sent);
    from_waiting_sender = std::move(rx_b);
    beside_waiting_sender = tx_b;
    auto waiting_sender = rt::spawn_here(later, [](rt::Sender<int> tx) -> rt::Task<bool> {
      bool sent = co_await tx.send(2);
      co_return sent;
    }(std::move(tx_b)));
    parked = rt::spawn(first, sleep_then(rt::Clock::real(), 1h, 1));
    scoped = rt::ScopedTask<int>(rt::spawn(later, sleep_then(rt::Clock::real(), 1h, 2)));
    finished = rt::spawn(first, []() -> rt::Task<int> { co_return 3; }());
    auto sleeper = rt::spawn(later, sleep_then(clock, 1h, 4));
    wait_for_sleepers(*clock, 1);
    EXPECT_EQ(join(r, finished).value(), 3);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting_receiver.finished());
    EXPECT_FALSE(waiting_sender.finished());
  }

  // The receiver task died with its runtime, so sends report closed and receiver_alive is false.
  EXPECT_EQ(to_waiting_receiver.try_send(5), rt::Sender<int>::TrySend::closed);
  EXPECT_FALSE(to_waiting_receiver.receiver_alive());
  EXPECT_EQ(beside_waiting_sender.try_send(6), rt::Sender<int>::TrySend::closed);
  // Receiving gives nothing, even though a value was left in the buffer.
  EXPECT_EQ(from_waiting_sender.try_recv(), std::nullopt);
  // Aborting a handle and advancing a clock whose sleeper's runtime is gone must not resume
  // anything.
  parked.abort();
  clock->advance(2h);

  // Waited on from another runtime: sends fail, receives end, joins give
  // cancelled (or the value of a task that had ended).
  rt::Runtime other(2);
  EXPECT_FALSE(rt::block_on(other.executor(), to_waiting_receiver.send(7)));
  EXPECT_EQ(rt::block_on(other.executor(), from_waiting_sender.recv()), std::nullopt);
  EXPECT_TRUE(join(other, parked).cancelled());
  EXPECT_TRUE(join(other, scoped.handle()).cancelled());

  // Each kept object is closed or reset in turn, before the test ends, so its release runs while
  // the others still exist.
  to_waiting_receiver.close();
  from_waiting_sender.close();
  beside_waiting_sender = rt::Sender<int>();
  scoped = rt::ScopedTask<int>();
  parked = rt::TaskHandle<int>();
  finished = rt::TaskHandle<int>();
  clock.reset();
}

TEST(Clock, ManualClockWakesOnlyDueSleepers) {
  rt::Runtime r(2);
  auto clock = std::make_shared<rt::ManualClock>();
  auto a = rt::spawn(r.executor(), sleep_then(clock, 20s, 1));
  auto b = rt::spawn(r.executor(), sleep_then(clock, 600s, 2));
  wait_for_sleepers(*clock, 2);
  // Nineteen seconds is short of a's 20s, and the 10ms pause gives a wrongly woken task time to
  // finish. One more second brings the total to exactly 20s and must wake a.
  clock->advance(19s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a.finished());
  clock->advance(1s);
  EXPECT_EQ(join(r, a).value(), 1);
  EXPECT_FALSE(b.finished());
  b.abort();
  EXPECT_TRUE(join(r, b).cancelled());
  // Aborting b removes it from the clock's sleepers, so none are left registered.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(BlockingPool, GrowsSoWaitingJobsCannotStarve) {
  rt::Runtime r(2);
  // Eight jobs that each wait for the next one to start would deadlock a
  // fixed pool of fewer threads.
  constexpr int n = 8;
  auto gates = std::make_shared<std::vector<std::promise<void>>>(n);
  std::vector<rt::TaskHandle<int>> hs;
  for (int i = 0; i < n; ++i) {
    hs.push_back(rt::spawn(r.executor(), [](rt::BlockingPool* pool, int i,
                                            std::shared_ptr<std::vector<std::promise<void>>> gates)
                                             -> rt::Task<int> {
      auto job = [i, gates] {
        if (i + 1 < n) (*gates)[i + 1].get_future().wait();
        (*gates)[i].set_value();
        return i;
      };
      int v = co_await rt::run_blocking(*pool, std::move(job));
      co_return v;
    }(&r.blocking(), i, gates)));
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(join(r, hs[i]).value(), i);
}

// An exception thrown inside a pool job is rethrown in the awaiting coroutine and ends the task as
// a panic carrying the same message.
TEST(BlockingPool, ExceptionReachesTheAwaiter) {
  rt::Runtime r(2);
  auto h = rt::spawn(r.executor(), [](rt::BlockingPool* pool) -> rt::Task<void> {
    auto job = [] { throw std::runtime_error("读文件失败"); };
    co_await rt::run_blocking(*pool, std::move(job));
  }(&r.blocking()));
  EXPECT_EQ(join(r, h).panic(), "读文件失败");
}

TEST(Timeout, RacesAgainstDeadline) {
  rt::Runtime r(2);
  auto clock = rt::Clock::real();
  auto fast = rt::block_on(r.executor(), rt::with_timeout(1s, sleep_then(clock, 1ms, 5)));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 5);
  // with_timeout yields an empty result when the deadline passes before the task ends, and the
  // wrapped value when the task ends first.
  auto slow = rt::block_on(r.executor(), rt::with_timeout(10ms, sleep_then(clock, 1h, 5)));
  EXPECT_FALSE(slow);
}

TEST(Runtime, ResultTasksNeedNoDefaultConstructor) {
  rt::Runtime r(2);
  // co_return converts both 3 and an Error into Result<int>. with_timeout wraps that result once
  // more, which is why it is dereferenced twice.
  auto make = [](bool ok) -> rt::Task<Result<int>> {
    if (ok) co_return 3;
    co_return Error("坏了");
  };
  auto h = rt::spawn(r.executor(), make(true));
  EXPECT_EQ(*join(r, h).value(), 3);
  EXPECT_EQ(rt::block_on(r.executor(), make(false)).error().message(), "坏了");
  auto t = rt::block_on(r.executor(), rt::with_timeout(1s, make(true)));
  ASSERT_TRUE(t);
  EXPECT_EQ(**t, 3);
}

// Closing the receiver wakes the parked sender with false. Its task then ends normally, not as
// cancelled.
TEST(Channel, ClosingReceiverWakesWaitingSenders) {
  rt::Runtime r(2);
  auto [tx, rx] = rt::channel<int>(r.executor(), 1);
  EXPECT_EQ(tx.try_send(1), rt::Sender<int>::TrySend::sent);
  auto waiting = rt::spawn(r.executor(), [](rt::Sender<int> tx) -> rt::Task<bool> {
    bool sent = co_await tx.send(2);
    co_return sent;
  }(tx));
  std::this_thread::sleep_for(20ms);
  rx.close();
  auto res = join(r, waiting);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(res.value());
}

// Eight tasks spawned from inside a task on a four-loop runtime must run on at least two threads,
// so spawn does not keep them all on the caller's loop.
TEST(Runtime, TasksSpawnedFromATaskSpreadOverTheLoops) {
  rt::Runtime r(4);
  auto ids = rt::block_on(r.executor(), []() -> rt::Task<std::set<std::thread::id>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::TaskHandle<std::thread::id>> hs;
    for (int i = 0; i < 8; ++i) {
      auto where = []() -> rt::Task<std::thread::id> { co_return std::this_thread::get_id(); };
      hs.push_back(rt::spawn(ex, where()));
    }
    std::set<std::thread::id> seen;
    for (auto& h : hs) {
      auto res = co_await h.join();
      seen.insert(res.value());
    }
    co_return seen;
  }());
  EXPECT_GT(ids.size(), 1u);
}
