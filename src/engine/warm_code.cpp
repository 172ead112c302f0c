// The warm code: one short-code channel acquired before any send asks for it,
// re-published when the tunnel host changes, handed to the next send while it
// is young enough, released when it grows too old. It is published with
// port 1 because no share listens yet; the send that takes it publishes its
// own port.
#include "brimlock/log.hpp"
#include "brimlock/net.hpp"
#include "brimlock/random.hpp"
#include "engine/engine_impl.hpp"

namespace corvane::engine {

namespace {

constexpr std::string_view kLogTarget = "corvane::engine";
constexpr std::uint16_t kPlaceholderPort = 1;
constexpr auto kHostWait = std::chrono::milliseconds(1200);

// Clears the acquisition flag however the task ends: normally, by an
// exception or by being aborted (the frame is destroyed then).
struct AcquiringFlag {
  std::atomic<bool>& flag;
  ~AcquiringFlag() { flag.store(false); }
};

}  // namespace

void spawn_release_code(EngineShared& shared, const pair::PairLease& lease) {
  rt::spawn(shared.executor(), release_code_task(lease.channel, lease.manage_token));
}

rt::Task<void> release_code_task(std::string channel, std::string manage_token) {
  co_await pair::release_channel(std::move(channel), std::move(manage_token));
}

rt::Task<void> rebind_warm_code_task(std::string channel, std::string manage_token, std::string tunnel_host) {
  auto lan = brimlock::net::lan_ipv4_endpoints(kPlaceholderPort);
  auto v6 = brimlock::net::ipv6_endpoints(kPlaceholderPort);
  auto updated = co_await pair::update_channel(std::move(channel), std::move(manage_token), std::move(lan),
                                              std::move(v6), std::move(tunnel_host), kPlaceholderPort);
  if (!updated.ok()) brimlock::log::debug(kLogTarget, "预备短码地址更新失败", {{"error", updated.error().message()}});
}

void warm_pair(const SharedState& shared, bool force) {
  if (!force && shared->active_tunnel_uses.load() != 0) return;

  std::optional<std::string> host;
  if (auto cell = current_tunnel(*shared)) host = tunnel_host_of(cell->get());

  {
    std::lock_guard lock(shared->warm_mu);
    if (shared->warm_code) {
      WarmCode& warm = *shared->warm_code;
      if (age_secs(*shared, warm.acquired_at) <= kWarmKeepSecs) {
        if (!host || host == warm.tunnel_host) return;
        warm.tunnel_host = host;
        warm.acquired_at = shared->clock->now();
        rt::spawn(shared->executor(), rebind_warm_code_task(warm.lease.channel, warm.lease.manage_token, *host));
        return;
      }
      spawn_release_code(*shared, warm.lease);
      shared->warm_code.reset();
    }
  }

  bool idle = false;
  if (!shared->acquiring_warm_code.compare_exchange_strong(idle, true)) return;
  try {
    rt::spawn(shared->executor(), acquire_warm_code_task(shared, force));
  } catch (...) {
    shared->acquiring_warm_code.store(false);
    throw;
  }
}

rt::Task<void> acquire_warm_code_task(SharedState shared, bool force) {
  AcquiringFlag clear_at_end{shared->acquiring_warm_code};
  // A shutdown ends the acquisition before its next step, and what it got
  // by then goes back: no tunnel or code may outlive the shutdown.
  auto shut = [&] { return shared->shutting_down.load(); };
  if (shut()) co_return;

  std::optional<std::string> host;
  if (auto keep = ensure_tunnel(*shared, false)) {
    // The shutdown may have ended the tunnel just before this one started.
    if (shut()) {
      end_tunnel(*shared);
      co_return;
    }
    host = tunnel_host_of(keep->cell->get());
    if (!host) host = co_await tunnel::wait_tunnel_host(keep->cell, shared->tunnel_clock, kHostWait);
  }
  if (shut()) co_return;
  if (!force && shared->active_tunnel_uses.load() != 0) co_return;

  auto pair_id = brimlock::random_array<16>();
  auto lan = brimlock::net::lan_ipv4_endpoints(kPlaceholderPort);
  auto v6 = brimlock::net::ipv6_endpoints(kPlaceholderPort);
  auto created = co_await pair::create_channel(pair_id, kPlaceholderPort, std::move(lan), std::move(v6), host);
  if (!created.ok()) {
    brimlock::log::debug(kLogTarget, "预备短码申请失败", {{"error", created.error().message()}});
    co_return;
  }
  pair::PairLease lease = std::move(created).value();

  std::optional<WarmCode> older;
  bool kept = false;
  if (force || shared->active_tunnel_uses.load() == 0) {
    std::lock_guard lock(shared->warm_mu);
    // Tested under the lock: the shutdown sets the flag before it empties
    // the slot, so a code stored here is one it will release.
    if (!shut()) {
      older = std::move(shared->warm_code);
      shared->warm_code = WarmCode{lease, host, shared->clock->now()};
      kept = true;
    }
  }
  // Not kept: a send began to use the tunnel meanwhile (it acquires its own
  // code), or the engine is shutting down.
  if (!kept) co_await pair::release_channel(lease.channel, lease.manage_token);
  if (older) co_await pair::release_channel(older->lease.channel, older->lease.manage_token);
}

std::optional<WarmCode> take_warm_code(const SharedState& shared) {
  std::lock_guard lock(shared->warm_mu);
  std::optional<WarmCode> warm = std::move(shared->warm_code);
  shared->warm_code.reset();
  if (!warm) return std::nullopt;
  if (age_secs(*shared, warm->acquired_at) <= kWarmTakeSecs) return warm;
  spawn_release_code(*shared, warm->lease);
  return std::nullopt;
}

}  // namespace corvane::engine
