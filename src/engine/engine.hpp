#pragma once
// The one header the shell sees of the transfer engine: its commands and the
// sink through which it reports to the page. No Asio here, so the shell and
// its tests stay cheap to compile and can stand a fake engine in its place.
//
// Lifetime: the engine is built once in run mode and never freed; its own
// timer task keeps it alive. Its runtime threads are still running when the
// window's loop returns, so the process must leave with _exit() after the loop
// and never run static destructors while they run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/error.hpp"
#include "rpc.hpp"

namespace corvane::engine {

struct EngineEvent;  // engine/events.hpp

// Takes one event from any thread, returns at once and never blocks on an
// engine lock.
using EngineEventSink = std::function<void(const EngineEvent&)>;

// A send or receive that has its session id and is registered, but whose task
// has not started. The shell answers the command first and launches after, so
// the page knows the id before the session's first event arrives. Destroying
// an unlaunched session launches it: a started session is never lost.
class PendingSession {
 public:
  PendingSession(std::int64_t id, std::function<void()> launch);
  PendingSession(PendingSession&& other) noexcept;
  PendingSession& operator=(PendingSession&& other) noexcept;
  PendingSession(const PendingSession&) = delete;
  PendingSession& operator=(const PendingSession&) = delete;
  ~PendingSession();

  std::int64_t id() const { return id_; }
  // Spawns the task; later calls do nothing.
  void launch();

 private:
  std::int64_t id_;
  std::function<void()> launch_;
};

// The commands. Each returns as soon as its work is registered or spawned and
// never waits for a transfer. Safe to call from any thread.
class Engine {
 public:
  virtual ~Engine() = default;

  // Stops every running send session, registers a new one for the paths.
  virtual PendingSession start_send(std::vector<std::string> paths) = 0;
  // One session, or every send session when id is empty.
  virtual void stop_send(std::optional<std::int64_t> id) = 0;
  virtual void refresh_send_code(std::int64_t id) = 0;

  // code as typed (checked by the task), save folder as chosen by the caller.
  virtual PendingSession start_recv(std::string code, std::filesystem::path save_dir) = 0;
  // One receive, or every receive when id is empty.
  virtual void cancel_recv(std::optional<std::int64_t> id) = 0;

  virtual void warm_pair(bool force) = 0;
  // Restarts the tunnel, then prepares a warm code unless a send uses the tunnel.
  virtual void retry_tunnel() = 0;
  // Emits onlineState {online:false, checking:true}, then spawns the check.
  virtual void check_online() = 0;
  // The same for a bootstrap call of the page, which is also told the
  // states reported only on change (the tunnel status) again.
  virtual void bootstrap_online() = 0;

  // Reports an event through the engine's sink (the shell's file drops).
  virtual void emit(const EngineEvent& event) = 0;

  // Stops sends, cancels receives, releases the warm code in the background
  // and ends tunnel children. Returns at once; a second call does nothing new.
  virtual void shutdown() = 0;
  // After shutdown: waits until the codes are given back (releases in
  // flight, sends still ending, a warm code being acquired), at most limit.
  // True when nothing was left.
  virtual bool settle(std::chrono::milliseconds limit) = 0;
};

// Builds the process's engine: loads the settings, applies the device name,
// starts the runtime ("corvane-win" workers) and the tunnel-status ticker.
std::shared_ptr<Engine> engine_new(EngineEventSink sink);

// Writes a text the user staged for sending into a file of its own and returns
// its send entry. Blocking file work, for the caller's thread.
brimlock::Result<SendEntry> stage_text(const std::string& text);

}  // namespace corvane::engine
