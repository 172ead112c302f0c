// The one loopback listener and quick tunnel that all sends share, and the
// ticker that reports the tunnel, expires the warm code and drops an idle
// tunnel.
#include <cstdio>
#include <exception>

#include "brimlock/log.hpp"
#include "engine/engine_impl.hpp"

namespace corvane::engine {

namespace {

constexpr std::string_view kLogTarget = "corvane::engine";
constexpr auto kTickEvery = std::chrono::milliseconds(600);
constexpr std::uint64_t kIdleDropSecs = 600;

bool needs_restart(const tunnel::TunnelState& s) {
  return s.kind == tunnel::TunnelState::Kind::off || s.kind == tunnel::TunnelState::Kind::failed;
}

}  // namespace

std::optional<TunnelKeep> ensure_tunnel(EngineShared& shared, bool restart) {
  touch_activity(shared);
  std::optional<tunnel::TunnelRunner> replaced;  // dropped after the locks
  std::lock_guard server_lock(shared.server_mu);
  std::lock_guard tunnel_lock(shared.tunnel_mu);
  bool new_listener = false;
  if (!shared.server_slot) {
    auto bound = serve::bind_local_server(shared.share_runtime());
    if (!bound.ok()) {
      brimlock::log::warn(kLogTarget, "无法启动本机监听", {{"error", bound.error().message()}});
      return std::nullopt;
    }
    shared.server_slot = std::make_shared<serve::LocalServer>(std::move(bound).value());
    new_listener = true;
  }
  // A runner started for an earlier listener forwards to a closed port: a new
  // listener always gets a new tunnel.
  const bool start = restart || new_listener || !shared.tunnel_slot ||
                     needs_restart(tunnel::tunnel_state(*shared.tunnel_slot));
  if (start) {
    tunnel::TunnelOptions opts;
    opts.clock = shared.tunnel_clock;
    opts.source = shared.tunnel_source;
    auto runner = tunnel::start_tunnel(shared.executor(), shared.server_slot->port, std::move(opts));
    if (shared.tunnel_slot) replaced.emplace(std::move(*shared.tunnel_slot));
    shared.tunnel_slot.emplace(std::move(runner));
  }
  return TunnelKeep{shared.server_slot, shared.tunnel_slot->cell()};
}

std::optional<std::string> tunnel_host_of(const tunnel::TunnelState& state) {
  using Kind = tunnel::TunnelState::Kind;
  if (state.kind == Kind::connecting || state.kind == Kind::ready) return state.host;
  return std::nullopt;
}

TunnelStatus tunnel_status_of(const tunnel::TunnelState& s) {
  using Kind = tunnel::TunnelState::Kind;
  switch (s.kind) {
    case Kind::off:
      return {"off", "未启用", std::nullopt, 0, 0};
    case Kind::downloading: {
      if (s.total == 0) return {"fetching", "首次使用，正在下载跨网组件…", std::nullopt, s.done, 0};
      char pct[32];
      std::snprintf(pct, sizeof pct, "%.0f", static_cast<double>(s.done) / static_cast<double>(s.total) * 100.0);
      return {"fetching", std::string("首次使用，正在下载跨网组件 ") + pct + "%", std::nullopt, s.done, s.total};
    }
    case Kind::starting:
      return {"starting", "正在建立跨网通道…", std::nullopt, 0, 0};
    case Kind::connecting:
      return {"connecting", "正在连接跨网节点…", s.host, 0, 0};
    case Kind::ready:
      return {"ready", "跨网通道就绪", s.host, 0, 0};
    case Kind::failed:
      return {"failed", "跨网通道不可用: " + s.message, std::nullopt, 0, 0};
  }
  return {};
}

rt::Task<void> tunnel_status_tick(EngineRef engine, TunnelStatus& last) {
  EngineShared& shared = *engine->shared;

  // 1. Status, only when the state or the download counters change, or
  // when a page booted since the last tick.
  if (shared.status_forgotten.exchange(false)) last = TunnelStatus{};
  if (auto cell = current_tunnel(shared)) {
    TunnelStatus now = tunnel_status_of(cell->get());
    if (now.state != last.state || now.fetch_done != last.fetch_done || now.fetch_total != last.fetch_total) {
      last = now;
      engine->emit(std::move(now));
    }
  }

  // 2. A warm code too old to hand out any more.
  std::optional<WarmCode> expired;
  {
    std::lock_guard lock(shared.warm_mu);
    if (shared.warm_code && age_secs(shared, shared.warm_code->acquired_at) >= kWarmExpireSecs) {
      expired = std::move(shared.warm_code);
      shared.warm_code.reset();
    }
  }
  if (expired) co_await release_code_task(expired->lease.channel, expired->lease.manage_token);

  // 3. Idle drop. Both slots go in one step, listener first, so that no
  // ensure_tunnel in between can pair the old runner with a new listener.
  if (shared.active_tunnel_uses.load() != 0) co_return;
  auto idle_since = [&] {
    std::lock_guard lock(shared.activity_mu);
    return shared.last_activity;
  };
  if (age_secs(shared, idle_since()) < kIdleDropSecs) co_return;
  std::shared_ptr<serve::LocalServer> server;
  std::optional<tunnel::TunnelRunner> runner;
  {
    std::lock_guard server_lock(shared.server_mu);
    std::lock_guard tunnel_lock(shared.tunnel_mu);
    // A use that began since the first test keeps everything.
    if (shared.active_tunnel_uses.load() != 0 || age_secs(shared, idle_since()) < kIdleDropSecs) co_return;
    server = std::move(shared.server_slot);
    shared.server_slot.reset();
    if (shared.tunnel_slot) runner.emplace(std::move(*shared.tunnel_slot));
    shared.tunnel_slot.reset();
  }
  if (runner || server) brimlock::log::info(kLogTarget, "跨网通道闲置，已关闭");
}

rt::Task<void> tunnel_status_ticker(EngineRef engine) {
  auto clock = engine->shared->clock;
  TunnelStatus last;  // empty state: the first report always differs
  auto deadline = clock->now();
  for (;;) {
    std::string failure;
    try {
      co_await tunnel_status_tick(engine, last);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) brimlock::log::warn(kLogTarget, "跨网状态检查失败", {{"error", failure}});
    deadline += kTickEvery;
    auto now = clock->now();
    if (deadline < now) deadline = now;  // late ticks are not made up in a burst
    co_await clock->sleep_until(deadline);
  }
}

}  // namespace corvane::engine
