// Operation time limits: a timer that closes the socket (or cancels the
// resolver) when a deadline passes, and the deadline arithmetic.
#include "http_internal.hpp"

#include <algorithm>

namespace brimlock::http {

// Shared between the OpTimer and its wait handler, under mu: once finish clears armed, a handler
// that runs later returns without touching fired or on_fire.
struct WatchState {
  std::mutex mu;
  bool armed = true;
  bool fired = false;
  std::function<void()> on_fire;
};

// Without a deadline no wait is started, so on_fire never runs and finish returns false.
OpTimer::OpTimer(const asio::any_io_executor& ex, std::optional<TimePoint> deadline, std::function<void()> on_fire)
    : st_(std::make_shared<WatchState>()), timer_(ex) {
  st_->on_fire = std::move(on_fire);
  if (!deadline) return;
  timer_.expires_at(*deadline);
  timer_.async_wait([st = st_](const error_code& ec) {
    // Cancellation by finish arrives here as an error and ends the handler.
    if (ec) return;
    std::lock_guard lock(st->mu);
    if (!st->armed) return;
    st->fired = true;
    if (st->on_fire) st->on_fire();
  });
}

OpTimer::~OpTimer() { finish(); }

// Returns whether the deadline fired before this call; the destructor calls it again, which
// changes nothing.
bool OpTimer::finish() {
  bool fired;
  {
    std::lock_guard lock(st_->mu);
    st_->armed = false;
    st_->on_fire = nullptr;
    fired = st_->fired;
  }
  timer_.cancel();
  return fired;
}

// A missing side means no limit, so the other one wins.
std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<TimePoint> after(std::optional<Duration> d) {
  if (!d) return std::nullopt;
  return Clock::now() + *d;
}

}  // namespace brimlock::http
