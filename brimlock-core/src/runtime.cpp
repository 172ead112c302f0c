/*
 * Provides the program's threading: a BlockingPool that grows on demand up to a cap and lets idle
 * threads exit, and a Runtime that runs a fixed set of asio loops, one thread each, handing out
 * their executors in turn. Each loop carries an Owner service pointing back to its runtime and to
 * a gate that holds the loops alive, so objects bound to a loop can find both. It also provides
 * task-failure classification, cancellation helpers, a timeout, and clocks, where ManualClock
 * wakes sleepers only when advance moves time past their deadline. The runtime shuts down in
 * order: it stops the loops and joins their threads, drains the pool, closes each gate under its
 * mutex, and then shuts the loops down.
 */
#include "brimlock/runtime.hpp"

#include <fcntl.h>

#include <algorithm>

#include <boost/asio/experimental/channel_error.hpp>

namespace brimlock::rt {

// ---------------------------------------------------------------------------
// BlockingPool

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_keep)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_keep_(idle_keep) {}

// Draining here means no pool thread outlives the pool's members.
BlockingPool::~BlockingPool() { drain(); }

// Workers check for queued jobs before they check stopping_, so queued jobs still run before their
// threads exit. drain returns only after every thread has ended and been joined.
void BlockingPool::drain() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
  }
  join_ended();
}

// The handles are swapped out under the lock and joined outside it, so a join never holds mu_.
void BlockingPool::join_ended() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // An idle thread is woken only when there are at least as many idle threads as queued jobs;
    // otherwise a new thread starts if under the cap. For example, with a cap of 4, four busy
    // threads and no idle ones, the job waits in the queue until a worker loops back.
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      // The worker takes mu_ first, so its handle is in place before it runs.
      auto self = running_.emplace(running_.end());
      *self = std::thread([this, self] { worker(self); });
    }
  }
  // Joining here keeps the handles of exited threads from piling up between drains.
  join_ended();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker(Threads::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Clearing the callable destroys its captures before the lock is retaken.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // wait_for returns false only on timeout with no job and no stop, and the thread then exits,
    // so the pool shrinks after idle_keep.
    bool woke = cv_.wait_for(lock, idle_keep_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  // Joined by the next submit or by drain(), which thereby knows this
  // thread's locals are gone.
  ended_.push_back(std::move(*self));
  running_.erase(self);
  --threads_;
  done_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Runtime

namespace {
std::size_t default_threads(std::size_t n) {
  // A count of zero means hardware concurrency, with a minimum of 2.
  if (n) return n;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(std::size_t threads) : loops_(std::make_shared<Loops>()) {
  const std::size_t n = default_threads(threads);
  for (std::size_t i = 0; i < n; ++i) {
    auto& loop = *loops_->all.emplace_back(std::make_unique<Loop>());
    auto& owner = asio::use_service<Loop::Owner>(loop);
    owner.runtime = this;
    // This aliasing pointer shares ownership of all loops while pointing at this loop's gate.
    // Owner holds it only weakly, since gate_of locks it.
    owner.gate = std::shared_ptr<detail::LoopGate>(loops_, &loop.gate);
    // The work guards keep run() from returning while a loop has nothing queued.
    guards_.emplace_back(loop.get_executor());
  }
  for (auto& loop : loops_->all) threads_.emplace_back([l = loop.get()] { l->run(); });
}

Runtime::~Runtime() {
  stop();
  // Jobs still running post their results into the stopped loops; those
  // are dropped below with everything else queued there.
  blocking_.drain();
  // Waits for whoever is inside an operation on a loop; from here on no
  // object bound to one touches it.
  for (auto& l : loops_->all) {
    std::lock_guard lock(l->gate.mu);
    // down is set under the gate mutex, so this waits out any holder currently inside an
    // operation.
    l->gate.down = true;
    asio::use_service<Loop::Owner>(*l).runtime = nullptr;
  }
  // Drops every pending handler, and with them the tasks parked there. The
  // loops themselves stay until the last object bound to one is gone.
  for (auto& l : loops_->all) l->shutdown();
}

Runtime::Loops::~Loops() {
  for (auto& l : all) l->shutdown();
}

Executor Runtime::executor() {
  // Relaxed ordering is enough here because the counter only spreads work across loops.
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_->all.size();
  return loops_->all[i]->get_executor();
}

void Runtime::stop() {
  stopping_.store(true);
  // call_once ensures that repeated or concurrent stop calls join the threads only once.
  std::call_once(stopped_, [this] {
    for (auto& g : guards_) g.reset();
    for (auto& l : loops_->all) l->stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  });
}

Runtime* Runtime::owning(const Executor& ex) {
  // Every loop of a runtime carries its runtime as a service of its own: no
  // process-wide registry, only the loop's own service table is consulted.
  auto& ctx = asio::query(ex, asio::execution::context);
  // An executor from a context that is not a runtime loop lacks the service and yields nullptr.
  if (!asio::has_service<Loop::Owner>(ctx)) return nullptr;
  return asio::use_service<Loop::Owner>(ctx).runtime.load();
}

std::shared_ptr<detail::LoopGate> Runtime::gate_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<Loop::Owner>(ctx)) return nullptr;
  // Empty once the loops are gone.
  return asio::use_service<Loop::Owner>(ctx).gate.lock();
}

namespace detail {
LoopHold::LoopHold(const Executor& ex) : gate_(Runtime::gate_of(ex)) {}
}  // namespace detail

// ---------------------------------------------------------------------------
// Tasks

namespace detail {

// operation_aborted and channel_cancelled count as cancellation, with no text; any other exception
// keeps its what() text.
TaskFailure failure_from(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted ||
        e.code() == asio::experimental::error::channel_cancelled)
      return TaskFailure{true, {}};
    return TaskFailure{false, e.what()};
  } catch (const std::exception& e) {
    return TaskFailure{false, e.what()};
  } catch (...) {
    return TaskFailure{false, "unknown exception"};
  }
}

}  // namespace detail

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
    throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> check_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

Task<bool> with_timeout_void(Duration limit, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The || operator cancels whichever side finishes second. Index 0 means the task completed
  // first, so the result is true.
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// ---------------------------------------------------------------------------
// Clocks

Task<void> Clock::sleep_for(Duration d) {
  auto deadline = now() + d;
  co_await sleep_until(deadline);
}

namespace {
class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<Clock> Clock::real() {
  // Every caller shares one instance.
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// Starts at an arbitrary fixed point so tests never depend on the real time.
ManualClock::ManualClock() : now_(TimePoint(std::chrono::hours(1000))) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Task<void> ManualClock::sleep_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  // With capacity 1, advance's try_send is kept even if this coroutine has not yet begun
  // receiving.
  auto wake = std::make_shared<Wake>(ex, 1);
  {
    std::lock_guard lock(mu_);
    // A deadline already reached returns without registering a sleeper.
    if (deadline <= now_) co_return;
    sleepers_.push_back(Sleeper{deadline, wake});
  }
  boost::system::error_code ec;
  co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // On error the sleeper is removed so advance does not keep it, and only a cancellation code is
  // rethrown.
  if (ec) {
    std::lock_guard lock(mu_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wake == wake; });
    rethrow_if_cancelled(ec);
  }
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Wake>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // stable_partition keeps not-yet-due sleepers at the front in order. For example, sleepers at
    // +1s and +5s with an advance of 2s wake only the first.
    auto it = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                    [&](const Sleeper& s) { return s.deadline > now_; });
    for (auto j = it; j != sleepers_.end(); ++j) due.push_back(j->wake);
    sleepers_.erase(it, sleepers_.end());
  }
  // Waking happens outside the lock.
  for (auto& w : due) w->try_send('w');
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

// ---------------------------------------------------------------------------

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // The descriptor is left unchanged when F_GETFD fails.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace brimlock::rt
