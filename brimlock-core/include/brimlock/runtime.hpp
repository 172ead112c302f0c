#pragma once
// The async runtime kit every part of the core runs on: Boost.Asio with C++20
// coroutines, wrapped in a few well-named pieces.
//
//   Runtime          worker threads for tasks, I/O and timers, plus a blocking pool
//   spawn            a task with its own cancellation, spread over the loops
//                    (spawn_here keeps it on the given executor); TaskHandle /
//                    ScopedTask
//   Channel          bounded or unbounded multi-producer channel whose receiver
//                    drains what is buffered after the last sender is gone
//   Clock            injectable time source: real, or manual for tests
//   BlockingPool     growing thread pool for blocking work (never starves)
//   with_timeout     race an awaitable against a deadline
//
// House rules for coroutine code in this project:
//   - never hold a std::mutex across a co_await;
//   - lambdas handed to spawn/co_spawn capture nothing by reference;
//   - each co_await is its own statement (GCC 12 miscompiles some temporaries
//     that live across a suspension inside a larger expression);
//   - sockets and pipes are close-on-exec (set_cloexec), since child
//     processes are spawned.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brimlock/error.hpp"

namespace brimlock::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// Blocking pool

// Runs blocking jobs on threads of its own. When all threads are busy a new
// one starts, up to the bound, so a job that waits briefly on a consumer
// cannot starve the others. Idle threads exit after a while.
//
// The bound: a share server runs at most 64 connections, each with at most
// one body producer on the pool, and indexing hashes at most 64 files at
// once; the rest (finishing 4 files, reconciling, name lookups) is a handful.
// 160 threads cover all of that at once; past the bound jobs queue and wait
// for a thread instead of starting more threads than the machine can run.
inline constexpr std::size_t kBlockingThreadsMax = 160;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kBlockingThreadsMax,
                        std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  ~BlockingPool();  // waits for running jobs
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t thread_count() const;
  // Waits until every job has run and every thread has ended (its thread
  // locals freed). Jobs submitted later still run, each on a thread that
  // ends when it is done.
  void drain();

 private:
  using Threads = std::list<std::thread>;
  void worker(Threads::iterator self);
  void join_ended();

  mutable std::mutex mu_;
  Threads running_;                 // under mu_
  std::vector<std::thread> ended_;  // under mu_: left their loop, not joined yet
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_keep_;
  bool stopping_ = false;
};

// Runs f() on the pool and resumes the awaiting coroutine on its own executor
// with the result. An exception thrown by f is rethrown to the awaiter.
template <class F>
auto run_blocking(BlockingPool& pool, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Named locals rather than temporaries inside the co_await expression.
  auto initiation = [pool = &pool](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto job = [h = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
          std::exception_ptr ep;
          std::optional<Stored> value;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          asio::post(work, [h = std::move(h), ep, value = std::move(value)]() mutable {
            std::move(h)(ep, std::move(value));
          });
        };
        // The handler is move-only; std::function wants a copyable target.
        auto shared = std::make_shared<decltype(job)>(std::move(job));
        pool->submit([shared] { (*shared)(); });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable),
                                 void(std::exception_ptr, std::optional<Stored>)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
  auto out = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// ---------------------------------------------------------------------------
// Loop holds

class Runtime;

namespace detail {

// Tearing a runtime down shuts its loops down: their services drop pending
// waits without the objects that own them knowing, and nothing queued into
// them runs again. A loop is "down" from then on.
struct LoopGate {
  std::shared_mutex mu;
  bool down = false;  // under mu
};

// Held by each object of this kit that is bound to a loop (a channel, a
// task): keeps the loop's services allocated while the object lives, even
// past its runtime, and lets the object touch the loop only while it is up.
// Such an object may thus outlive its runtime; once the runtime is gone its
// operations do nothing (sends fail, receives end, aborts are ignored).
class LoopHold {
 public:
  LoopHold() = default;
  // An executor of a loop that is not a runtime's gives an empty hold: the
  // loop's owner keeps it alive, and it counts as up.
  explicit LoopHold(const Executor& ex);

  // Runs f unless the loop is down; the loop cannot go down while f runs.
  template <class F>
  bool run_if_up(F&& f) const {
    if (!gate_ || held_ == gate_.get()) {
      f();
      return true;
    }
    std::shared_lock lock(gate_->mu);
    if (gate_->down) return false;
    struct Restore {
      const LoopGate* outer;
      ~Restore() { held_ = outer; }
    } restore{std::exchange(held_, gate_.get())};
    f();
    return true;
  }

 private:
  std::shared_ptr<LoopGate> gate_;
  // The gate this thread holds already: f may start code that touches the
  // same loop again (a task started on the strand it runs in).
  static inline thread_local const LoopGate* held_ = nullptr;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Runtime

// One event loop per worker thread. A task stays on the loop it was given, so
// its timers, sockets and resumptions run on one thread without hand-offs;
// spawn() spreads new tasks over the loops.
class Runtime {
 public:
  // threads = 0 picks the number of logical processors (at least 2).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stops workers and joins them
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next loop's executor, round robin.
  Executor executor();
  // The number of loops (one worker thread each).
  std::size_t size() const { return loops_->all.size(); }
  BlockingPool& blocking() { return blocking_; }
  void stop();
  // From the start of stop() on: nothing of this runtime runs any more.
  bool stopping() const { return stopping_.load(); }

  // The runtime that runs ex's loop, if any (none once it is torn down).
  static Runtime* owning(const Executor& ex);

 private:
  friend class detail::LoopHold;

  struct Loop : asio::io_context {
    // The runtime a loop belongs to and its gate, found from any of its
    // executors.
    struct Owner : asio::execution_context::service {
      static inline asio::execution_context::id id;
      explicit Owner(asio::execution_context& ctx) : service(ctx) {}
      void shutdown() override {}
      std::atomic<Runtime*> runtime{nullptr};  // set before the loop runs, cleared when it goes down
      std::weak_ptr<detail::LoopGate> gate;
    };
    Loop() : asio::io_context(1) {}
    using asio::io_context::shutdown;
    detail::LoopGate gate;
  };
  // Every loop of the runtime, owned by the runtime and by every hold on one
  // of them. Shutting every loop down before any is destroyed: a pending
  // handler on one loop may hold work on another.
  struct Loops {
    std::vector<std::unique_ptr<Loop>> all;
    ~Loops();
  };
  static std::shared_ptr<detail::LoopGate> gate_of(const Executor& ex);

  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::shared_ptr<Loops> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::once_flag stopped_;
  std::atomic<bool> stopping_{false};
  BlockingPool blocking_;
};

// ---------------------------------------------------------------------------
// Channels

// An asynchronous wait that ended because the waiting coroutine was
// cancelled (an aborted operation or a cancelled channel wait): rethrows it as
// operation_aborted, so every cancelled wait ends the same way. Any other
// error code is left to the caller.
void rethrow_if_cancelled(const boost::system::error_code& ec);

namespace detail {

// Asio's channel, bound to a loop through a hold: every operation on it waits
// for the loop or queues into it, so none may run once the loop is down.
template <class T>
class ChannelCore : public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  using Signature = void(boost::system::error_code, std::optional<T>);
  using Inner = asio::experimental::concurrent_channel<Signature>;
  enum class TrySend { sent, full, closed };

  ChannelCore(const Executor& ex, std::size_t cap) : hold_(ex), ch_(ex, cap) {}

  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_gone{false};

  bool is_open() const {
    bool open = false;
    hold_.run_if_up([&] { open = ch_.is_open(); });
    return open;
  }

  TrySend try_send(std::optional<T>&& value) {
    TrySend out = TrySend::closed;
    hold_.run_if_up([&] {
      if (ch_.try_send(boost::system::error_code{}, std::move(value)))
        out = TrySend::sent;
      else if (ch_.is_open())
        out = TrySend::full;
    });
    return out;
  }

  // True when a message was taken (its value, or none for end of stream).
  bool try_receive(std::optional<T>& out) {
    bool got = false;
    hold_.run_if_up([&] {
      ch_.try_receive([&](boost::system::error_code, std::optional<T> v) {
        got = true;
        out = std::move(v);
      });
    });
    return got;
  }

  // Wakes waiting senders and receivers, then refuses every send. Asio's
  // close() alone wakes only receivers, and cancel() must come first, while
  // waiters are still senders.
  void cancel_and_close() {
    hold_.run_if_up([&] {
      ch_.cancel();
      ch_.close();
    });
  }

  // The last sender's end of stream, behind whatever is buffered: a send
  // that keeps the channel until it is taken or the receiver goes.
  void send_end() {
    hold_.run_if_up([&] {
      if (ch_.try_send(boost::system::error_code{}, std::optional<T>()) || !ch_.is_open()) return;
      ch_.async_send(boost::system::error_code{}, std::optional<T>(),
                     [keep = this->shared_from_this()](boost::system::error_code) {});
    });
  }

  // Asio's async_send / async_receive; on a loop that is down they end at
  // once with channel_closed, on the waiter's own executor.
  template <class Token>
  auto async_send(std::optional<T> value, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, std::optional<T> v) {
          if (!hold_.run_if_up([&] { ch_.async_send(boost::system::error_code{}, std::move(v), std::move(handler)); }))
            closed_now(std::move(handler));
        },
        token, std::move(value));
  }

  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, Signature>(
        [this](auto handler) {
          if (!hold_.run_if_up([&] { ch_.async_receive(std::move(handler)); }))
            closed_now(std::move(handler), std::optional<T>());
        },
        token);
  }

 private:
  template <class Handler, class... Args>
  static void closed_now(Handler handler, Args... args) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(h)(boost::system::error_code(asio::experimental::error::channel_closed), std::move(args)...);
    });
  }

  LoopHold hold_;  // before ch_: the channel's service outlives the channel
  mutable Inner ch_;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end; copies count as senders. When the last one is gone, the
// receiver still gets everything already sent, then end of stream.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {
    if (c_) ++c_->senders;
  }
  Sender(const Sender& o) : Sender(o.c_) {}
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    c_ = std::move(o.c_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return static_cast<bool>(c_); }

  // Waits for room. False when the receiver is gone.
  Task<bool> send(T value) {
    auto c = c_;
    if (!c) co_return false;
    boost::system::error_code ec;
    co_await c->async_send(std::optional<T>(std::move(value)), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && c->receiver_gone) co_return false;
    rethrow_if_cancelled(ec);
    co_return !ec;
  }

  using TrySend = typename detail::ChannelCore<T>::TrySend;
  TrySend try_send(T value) {
    if (!c_) return TrySend::closed;
    return c_->try_send(std::optional<T>(std::move(value)));
  }

  bool receiver_alive() const { return c_ && c_->is_open(); }

  // Drops this sender now (same as destroying it).
  void close() { release(); }

 private:
  void release() {
    auto c = std::move(c_);
    c_.reset();
    if (c && --c->senders == 0) c->send_end();
  }

  std::shared_ptr<detail::ChannelCore<T>> c_;
};

// The receiving end (one). Dropping it makes senders' sends fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      c_ = std::move(o.c_);
      ended_ = o.ended_;
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; none once every sender is gone and the buffer is drained.
  Task<std::optional<T>> recv() {
    if (ended_ || !c_) co_return std::nullopt;
    auto c = c_;
    boost::system::error_code ec;
    auto v = co_await c->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    rethrow_if_cancelled(ec);
    if (ec || !v) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return v;
  }

  // A buffered value without waiting: none when the buffer is empty or ended.
  std::optional<T> try_recv() {
    if (ended_ || !c_) return std::nullopt;
    std::optional<T> out;
    if (c_->try_receive(out) && !out) ended_ = true;
    return out;
  }

  bool ended() const { return ended_; }

  // Refuses further sends; what is buffered is discarded. Senders waiting for
  // room are woken (their send gives false).
  void close() {
    if (!c_) return;
    c_->receiver_gone = true;
    c_->cancel_and_close();
    c_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> c_;
  bool ended_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(Executor ex, std::size_t capacity) {
  auto c = std::make_shared<detail::ChannelCore<T>>(ex, capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel(Executor ex) {
  return channel<T>(ex, static_cast<std::size_t>(-1) / 2);
}

// ---------------------------------------------------------------------------
// Tasks

// How a task ended when it did not return a value.
struct TaskFailure {
  bool cancelled = false;
  std::string panic;  // what() of the exception that escaped, when not cancelled
};

template <class T>
class TaskResult {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  TaskResult() : v_(TaskFailure{}) {}
  explicit TaskResult(Stored v) : v_(std::move(v)) {}
  explicit TaskResult(TaskFailure f) : v_(std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  bool cancelled() const { return !ok() && std::get<1>(v_).cancelled; }
  // The panic text ("" when the task was cancelled or succeeded).
  std::string panic() const { return ok() ? std::string() : std::get<1>(v_).panic; }
  Stored& value() { return std::get<0>(v_); }

 private:
  std::variant<Stored, TaskFailure> v_;
};

namespace detail {

// A strand given as the executor is used as it is (a strand of a strand
// would let the outer one's handlers and the inner one's run side by side).
inline asio::strand<Executor> strand_of(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<Executor>>()) return *s;
  return asio::make_strand(ex);
}

template <class T>
struct TaskState {
  using Stored = typename TaskResult<T>::Stored;
  explicit TaskState(Executor ex) : hold(ex), strand(strand_of(ex)), done(ex, 1) {}

  LoopHold hold;  // before the strand: its service outlives it
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
  std::mutex mu;
  std::optional<TaskResult<T>> outcome;
  std::atomic<bool> finished{false};
  ChannelCore<char> done;

  void complete(TaskResult<T> r) {
    {
      std::lock_guard lock(mu);
      outcome.emplace(std::move(r));
    }
    finished = true;
    done.try_send('d');
  }
};

TaskFailure failure_from(std::exception_ptr ep);

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task (it runs on);
// abort() stops it at its next suspension point.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return static_cast<bool>(st_); }
  bool finished() const { return st_ && st_->finished.load(); }

  void abort() {
    if (!st_ || st_->finished) return;
    // The signal belongs to the task's strand; emit it there. A task whose
    // runtime is gone has stopped already.
    st_->hold.run_if_up([&] {
      asio::dispatch(st_->strand, [st = st_] {
        if (!st->finished) st->signal.emit(asio::cancellation_type::terminal);
      });
    });
  }

  // Waits for the task to end. Only one caller may join. A task whose
  // runtime went down before it ended counts as cancelled.
  Task<TaskResult<T>> join() {
    auto st = st_;
    if (!st->finished) {
      boost::system::error_code ec;
      co_await st->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      rethrow_if_cancelled(ec);
    }
    std::lock_guard lock(st->mu);
    if (!st->outcome) co_return TaskResult<T>(TaskFailure{true, {}});
    co_return std::move(*st->outcome);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// A task handle that aborts the task when it goes away ("dropping X stops it").
template <class T>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle<T> h) : h_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
      o.h_ = TaskHandle<T>();
    }
    return *this;
  }
  ~ScopedTask() { h_.abort(); }

  TaskHandle<T>& handle() { return h_; }
  void abort() { h_.abort(); }
  bool finished() const { return h_.finished(); }
  Task<TaskResult<T>> join() { return h_.join(); }

 private:
  TaskHandle<T> h_;
};

namespace detail {
// Asio's completion signatures need a default-constructible value (for the
// exception path); boxing the value in an optional lifts that for Result<T>.
template <class T>
Task<std::optional<T>> boxed(Task<T> task) {
  std::optional<T> out;
  out.emplace(co_await std::move(task));
  co_return out;
}
}  // namespace detail

// Starts a task on its own strand of exactly ex (use it when the task must
// share a strand or loop with objects made for it, such as an accepted
// socket). The coroutine is cancellable through the returned handle; an
// exception escaping it is the task's panic.
template <class T>
TaskHandle<T> spawn_here(Executor ex, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  auto slot = st->signal.slot();
  // The outcome is published from a fresh strand job: co_spawn still clears
  // its cancellation slot (inside st->signal) after calling us, and a joiner
  // woken too early could destroy the state under it.
  auto publish = [st](TaskResult<T> r) {
    asio::post(st->strand, [st, r = std::move(r)]() mutable { st->complete(std::move(r)); });
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [publish](std::exception_ptr ep) {
                     if (ep)
                       publish(TaskResult<T>(detail::failure_from(ep)));
                     else
                       publish(TaskResult<T>(std::monostate{}));
                   }));
  } else {
    asio::co_spawn(st->strand, detail::boxed(std::move(task)),
                   asio::bind_cancellation_slot(slot, [publish](std::exception_ptr ep, std::optional<T> value) {
                     if (ep)
                       publish(TaskResult<T>(detail::failure_from(ep)));
                     else
                       publish(TaskResult<T>(std::move(*value)));
                   }));
  }
  return TaskHandle<T>(std::move(st));
}

// Starts a task like spawn_here, but a task spawned on a runtime gets the
// next of its loops, so that tasks spawned from one task still spread over
// the worker threads.
template <class T>
TaskHandle<T> spawn(Executor ex, Task<T> task) {
  if (Runtime* rt = Runtime::owning(ex)) ex = rt->executor();
  return spawn_here(std::move(ex), std::move(task));
}

// Runs an awaitable to completion from a plain thread (tests, main).
template <class T>
T block_on(Executor ex, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), asio::use_future).get();
  } else {
    return std::move(*asio::co_spawn(ex, detail::boxed(std::move(task)), asio::use_future).get());
  }
}

// True when the current coroutine has been asked to stop.
inline Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Throws operation_aborted when the current coroutine has been asked to stop.
// Long loops without other suspension points call it.
Task<void> check_cancelled();

// ---------------------------------------------------------------------------
// Clock

// Time source for timeouts, tickers and expiry rules. The real clock sleeps
// on Asio timers; ManualClock moves only when a test advances it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Returns when now() >= deadline; cancellable like any other wait.
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
  Task<void> sleep_for(Duration d);

  // The process-wide real clock.
  static std::shared_ptr<Clock> real();
};

class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  ManualClock();
  TimePoint now() const override;
  Task<void> sleep_until(TimePoint deadline) override;
  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Number of coroutines currently sleeping on this clock (lets a test wait
  // until a task has reached its sleep before advancing).
  std::size_t sleepers() const;

 private:
  using Wake = detail::ChannelCore<char>;
  struct Sleeper {
    TimePoint deadline;
    std::shared_ptr<Wake> wake;
  };
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Sleeper> sleepers_;
};

// Races task against a deadline on the real timer of the current executor.
// None when the time ran out (the task is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto boxed = detail::boxed(std::move(task));
  auto r = co_await (std::move(boxed) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// with_timeout for void tasks: true when the task finished in time.
Task<bool> with_timeout_void(Duration limit, Task<void> task);

// ---------------------------------------------------------------------------
// File descriptors

// Marks a descriptor close-on-exec so child processes never inherit it.
void set_cloexec(int fd);

}  // namespace brimlock::rt
