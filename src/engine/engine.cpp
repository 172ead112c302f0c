// Construction of the engine and the small operations on its shared state.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "brimlock/host.hpp"
#include "config.hpp"
#include "engine/engine_impl.hpp"
#include "platform/memory.hpp"

namespace corvane::engine {

serve::ShareRuntime EngineShared::share_runtime() const {
  serve::ShareRuntime run;
  run.ex = executor();
  run.pool = &runtime->blocking();
  run.clock = clock;
  return run;
}

// ---------------------------------------------------------------------------
// Tunnel uses

TunnelUse::TunnelUse(SharedState shared) : shared_(std::move(shared)) {
  shared_->active_tunnel_uses.fetch_add(1);
  touch_activity(*shared_);
}

TunnelUse& TunnelUse::operator=(TunnelUse&& o) noexcept {
  if (this != &o) {
    end();
    shared_ = std::move(o.shared_);
  }
  return *this;
}

TunnelUse::~TunnelUse() { end(); }

void TunnelUse::end() {
  auto shared = std::move(shared_);
  shared_.reset();
  if (!shared) return;
  shared->active_tunnel_uses.fetch_sub(1);
  touch_activity(*shared);
}

TunnelUse tunnel_use_begin(const SharedState& shared) { return TunnelUse(shared); }

void touch_activity(EngineShared& shared) {
  auto now = shared.clock->now();
  std::lock_guard lock(shared.activity_mu);
  shared.last_activity = now;
}

tunnel::StateCell current_tunnel(EngineShared& shared) {
  std::lock_guard lock(shared.tunnel_mu);
  if (!shared.tunnel_slot) return nullptr;
  return shared.tunnel_slot->cell();
}

std::uint64_t age_secs(const EngineShared& shared, rt::TimePoint t) {
  auto d = shared.clock->now() - t;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void give_back_memory_soon(EngineShared& shared) noexcept {
  try {
    shared.runtime->blocking().submit(&platform::give_back_free_memory);
  } catch (const std::exception&) {
    // No thread for it now: the next transfer's end gives it back.
  }
}

// ---------------------------------------------------------------------------
// The engine object

EngineImpl::EngineImpl(std::shared_ptr<rt::Runtime> rt_, SharedState shared_state, EngineEventSink sink)
    : runtime(std::move(rt_)), shared(std::move(shared_state)), events(std::move(sink)) {}

std::int64_t EngineImpl::next_id() { return static_cast<std::int64_t>(next_session_id.fetch_add(1)); }

void EngineImpl::emit(const EngineEvent& event) {
  if (events) events(event);
}

void EngineImpl::warm_pair(bool force) { engine::warm_pair(shared, force); }

void EngineImpl::retry_tunnel() {
  (void)ensure_tunnel(*shared, true);
  engine::warm_pair(shared, false);
}

void EngineImpl::check_online() {
  emit(OnlineState{false, true});
  rt::spawn(runtime->executor(), check_online_task(shared_from_this()));
}

void EngineImpl::bootstrap_online() {
  shared->status_forgotten.store(true);
  emit(OnlineState{false, true});
  rt::spawn(runtime->executor(), bootstrap_online_task(shared_from_this()));
}

void EngineImpl::shutdown() { engine_shutdown(*this); }

bool EngineImpl::settle(std::chrono::milliseconds limit) { return shared->pending_work->wait_idle(limit); }

void EngineImpl::halt() {
  ticker_.abort();
  runtime->stop();
  // The tasks parked in the stopped loops keep the engine, and it keeps
  // them: it is never freed. Kept where a leak checker sees it.
  static auto* const halted = new std::pair<std::mutex, std::vector<std::shared_ptr<EngineImpl>>>;
  std::lock_guard lock(halted->first);
  halted->second.push_back(shared_from_this());
}

namespace {

// Names every loop thread of the runtime: one job per loop, handed out round
// robin before anyone else has the runtime.
void name_worker_threads(rt::Runtime& runtime) {
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    rt::asio::post(runtime.executor(), [] { ::pthread_setname_np(::pthread_self(), "corvane-win"); });
  }
}

}  // namespace

EngineRef make_engine(EngineEventSink sink, EngineOptions options) {
  // OpenSSL 3 sets itself up on first use: there is no provider to install.
  AppConfig config = load_config();
  brimlock::host::set_device_name(config.device_name);

  // Before the runtime's threads exist: they share the few arenas.
  platform::keep_few_heap_arenas();
  std::shared_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_shared<rt::Runtime>(options.threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "无法创建异步运行时: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  name_worker_threads(*runtime);

  auto shared = std::make_shared<EngineShared>();
  shared->runtime = runtime;
  shared->clock = options.clock;
  shared->tunnel_clock = options.tunnel_clock ? options.tunnel_clock : options.clock;
  shared->tunnel_source = std::move(options.tunnel_source);
  shared->last_activity = shared->clock->now();

  auto engine = std::make_shared<EngineImpl>(runtime, shared, std::move(sink));
  // The ticker holds the engine for the rest of the process.
  engine->ticker_ = rt::spawn(runtime->executor(), tunnel_status_ticker(engine));
  return engine;
}

std::shared_ptr<Engine> engine_new(EngineEventSink sink) { return make_engine(std::move(sink)); }

}  // namespace corvane::engine
