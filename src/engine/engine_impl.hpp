#pragma once
// Inside the engine: the real engine object, the state its tasks share, and
// every engine operation. Only engine sources and engine tests include this.
//
// Lock order: server_mu before tunnel_mu when both are held (ensure_tunnel,
// the idle drop). Every other lock is taken alone, never across a co_await.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/pair.hpp"
#include "brimlock/runtime.hpp"
#include "brimlock/serve.hpp"
#include "brimlock/tunnel.hpp"
#include "engine/engine.hpp"
#include "engine/events.hpp"

namespace corvane::engine {

namespace rt = brimlock::rt;
namespace tunnel = brimlock::tunnel;
namespace serve = brimlock::serve;
namespace pair = brimlock::pair;

// What a test may change about an engine; engine_new uses the defaults.
struct EngineOptions {
  // The engine's own timers: the status ticker, code ages, the idle clock.
  std::shared_ptr<rt::Clock> clock = rt::Clock::real();
  // The tunnel manager's time limits and the wait for its host; the engine's
  // clock when null.
  std::shared_ptr<rt::Clock> tunnel_clock;
  tunnel::CloudflaredSource tunnel_source = tunnel::CloudflaredSource::builtin();
  std::size_t threads = 0;  // 0: the runtime's default
};

// Work that gives short codes back or may still take one: releases at the
// pairing service, a warm code being acquired, send sessions (each releases
// its code as it ends). After shutdown the process waits for it, briefly.
class PendingWork : public std::enable_shared_from_this<PendingWork> {
 public:
  // Counts as in flight while it lives.
  class Token {
   public:
    explicit Token(std::shared_ptr<PendingWork> work);
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    ~Token();

   private:
    std::shared_ptr<PendingWork> work_;
  };

  Token begin() { return Token(shared_from_this()); }
  // True once nothing is in flight; false when the limit came first.
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Runs task while the token counts it (spawn this instead of the task: the
// token exists from the moment of spawning, not from the task's first step).
rt::Task<void> counted(PendingWork::Token token, rt::Task<void> task);

// The pre-acquired short code.
struct WarmCode {
  pair::PairLease lease;
  std::optional<std::string> tunnel_host;  // the host it was last published with
  rt::TimePoint acquired_at;               // creation or last re-publication
};

// State every engine task shares.
struct EngineShared {
  std::mutex server_mu;
  std::shared_ptr<serve::LocalServer> server_slot;  // the listener the tunnel exposes
  std::mutex tunnel_mu;
  std::optional<tunnel::TunnelRunner> tunnel_slot;
  std::atomic<std::uint64_t> active_tunnel_uses{0};
  mutable std::mutex activity_mu;
  rt::TimePoint last_activity;
  std::mutex warm_mu;
  std::optional<WarmCode> warm_code;
  std::atomic<bool> acquiring_warm_code{false};
  // Set by the shutdown before it stops the sends: an ending session then
  // prepares no new warm code, and a running acquisition stops at its next
  // step and gives back what it got.
  std::atomic<bool> shutting_down{false};
  std::shared_ptr<PendingWork> pending_work = std::make_shared<PendingWork>();
  // Set when a page boots: the status ticker forgets what it last reported,
  // so the fresh page is told the tunnel's state at the next tick (it is
  // otherwise reported only when it changes).
  std::atomic<bool> status_forgotten{false};

  // How engine work reaches the runtime and the time, from any thread.
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<rt::Clock> tunnel_clock;
  tunnel::CloudflaredSource tunnel_source;

  rt::Executor executor() const { return runtime->executor(); }
  serve::ShareRuntime share_runtime() const;
};
using SharedState = std::shared_ptr<EngineShared>;

// While one lives, the tunnel counts as in use. Its start and its end both
// restart the idle clock.
class TunnelUse {
 public:
  TunnelUse() = default;
  explicit TunnelUse(SharedState shared);
  TunnelUse(TunnelUse&& o) noexcept = default;
  TunnelUse& operator=(TunnelUse&& o) noexcept;
  TunnelUse(const TunnelUse&) = delete;
  TunnelUse& operator=(const TunnelUse&) = delete;
  ~TunnelUse();
  // Ends the use now (what the destructor does); later calls do nothing.
  void end();
  bool active() const { return static_cast<bool>(shared_); }

 private:
  SharedState shared_;
};

// Messages on a send session's control channels carry nothing.
struct Signal {};

// The engine's only way into a running send.
struct SendSessionHandle {
  rt::Sender<Signal> stop;
  rt::Sender<Signal> refresh;
};

class EngineImpl final : public Engine, public std::enable_shared_from_this<EngineImpl> {
 public:
  EngineImpl(std::shared_ptr<rt::Runtime> runtime, SharedState shared, EngineEventSink events);

  // Commands (engine.hpp).
  PendingSession start_send(std::vector<std::string> paths) override;  // send_session.cpp
  void stop_send(std::optional<std::int64_t> id) override;             // send_session.cpp
  void refresh_send_code(std::int64_t id) override;                    // send_session.cpp
  PendingSession start_recv(std::string code, std::filesystem::path save_dir) override;  // recv_task.cpp
  void cancel_recv(std::optional<std::int64_t> id) override;                             // recv_task.cpp
  void warm_pair(bool force) override;
  void retry_tunnel() override;
  void check_online() override;
  void bootstrap_online() override;
  void emit(const EngineEvent& event) override;
  void shutdown() override;
  bool settle(std::chrono::milliseconds limit) override;

  // Engine-wide session ids, from 1, shared by sends and receives.
  std::int64_t next_id();

  // Tests only: stops the runtime (joins its threads; every task stops where
  // it is). The engine is unusable afterwards and is kept till the process
  // ends.
  void halt();

  const std::shared_ptr<rt::Runtime> runtime;
  const SharedState shared;
  const EngineEventSink events;

  std::mutex send_mu;
  std::map<std::int64_t, SendSessionHandle> send_sessions;
  std::mutex recv_mu;
  std::map<std::int64_t, rt::TaskHandle<void>> recv_tasks;
  std::atomic<std::uint64_t> next_session_id{1};

 private:
  friend std::shared_ptr<EngineImpl> make_engine(EngineEventSink sink, EngineOptions options);
  rt::TaskHandle<void> ticker_;
};

using EngineRef = std::shared_ptr<EngineImpl>;

// ---------------------------------------------------------------------------
// Construction and shared state (engine.cpp)

// engine_new with options; starts the tunnel-status ticker.
EngineRef make_engine(EngineEventSink sink, EngineOptions options = {});

// The current runner's state cell; null when the tunnel slot is empty.
tunnel::StateCell current_tunnel(EngineShared& shared);
void touch_activity(EngineShared& shared);
TunnelUse tunnel_use_begin(const SharedState& shared);
// Whole seconds since t on the engine's clock.
std::uint64_t age_secs(const EngineShared& shared, rt::TimePoint t);
// Gives the heap's free memory back to the system once a transfer has ended,
// on the blocking pool: after many files that takes over 100 ms, which must
// not hold a loop and the tasks on it.
void give_back_memory_soon(EngineShared& shared) noexcept;

// ---------------------------------------------------------------------------
// Tunnel keeping and status (tunnel_keep.cpp)

struct TunnelKeep {
  std::shared_ptr<serve::LocalServer> server;
  tunnel::StateCell cell;
};

// Binds the loopback listener if needed and (re)starts the tunnel for it.
// None when the listener cannot be bound. Callable from any thread.
std::optional<TunnelKeep> ensure_tunnel(EngineShared& shared, bool restart);
// The host when the state is Connecting or Ready.
std::optional<std::string> tunnel_host_of(const tunnel::TunnelState& state);
// The page's view of a tunnel state.
TunnelStatus tunnel_status_of(const tunnel::TunnelState& state);
// Every 600 ms: status on change, warm-code expiry at 155 s, idle drop at 600 s.
rt::Task<void> tunnel_status_ticker(EngineRef engine);
// One tick of it; `last` is the ticker's memory of its last report.
rt::Task<void> tunnel_status_tick(EngineRef engine, TunnelStatus& last);

// ---------------------------------------------------------------------------
// Short-code pre-warming (warm_code.cpp)

inline constexpr std::uint64_t kWarmKeepSecs = 109;    // warm_pair keeps up to this age
inline constexpr std::uint64_t kWarmTakeSecs = 139;    // a send takes up to this age
inline constexpr std::uint64_t kWarmExpireSecs = 155;  // the ticker releases from this age

void warm_pair(const SharedState& shared, bool force);
std::optional<WarmCode> take_warm_code(const SharedState& shared);
rt::Task<void> acquire_warm_code_task(SharedState shared, bool force);
rt::Task<void> rebind_warm_code_task(std::string channel, std::string manage_token, std::string tunnel_host);
// Releases one channel at the pairing service; failures are only logged.
rt::Task<void> release_code_task(std::string channel, std::string manage_token);
// Spawns release_code_task on the engine's runtime, detached.
void spawn_release_code(EngineShared& shared, const pair::PairLease& lease);

// ---------------------------------------------------------------------------
// Online check (online.cpp)

rt::Task<void> check_online_task(EngineRef engine);
rt::Task<void> bootstrap_online_task(EngineRef engine);

// ---------------------------------------------------------------------------
// Shutdown (shutdown.cpp)

void engine_shutdown(EngineImpl& engine);
// Its last steps: drops the tunnel and the loopback listener and ends every
// tunnel process.
void end_tunnel(EngineShared& shared);

// ---------------------------------------------------------------------------
// Sends and receives (send_session.cpp, send_codes.cpp, send_progress.cpp,
// recv_task.cpp, staged_text.cpp)

rt::Task<void> send_task(EngineRef engine, std::int64_t id, std::vector<std::string> paths,
                         rt::Receiver<Signal> stop, rt::Receiver<Signal> refresh);
rt::Task<void> run_send_session(EngineRef engine, std::int64_t id, std::vector<std::string> paths,
                                rt::Receiver<Signal> stop, rt::Receiver<Signal> refresh);
std::string default_entry_name(const std::optional<std::string>& name);
rt::Task<void> recv_task(EngineRef engine, std::int64_t id, std::string code, std::filesystem::path save_dir);

}  // namespace corvane::engine
