// Shutdown when the window closes: stop everything, give back the warm code
// and end the tunnel program, waiting for nothing. The process then waits a
// moment for the codes to be given back (settle).
#include "engine/engine_impl.hpp"

namespace corvane::engine {

PendingWork::Token::Token(std::shared_ptr<PendingWork> work) : work_(std::move(work)) {
  std::lock_guard lock(work_->mu_);
  ++work_->count_;
}

PendingWork::Token::~Token() {
  if (!work_) return;  // moved from
  std::lock_guard lock(work_->mu_);
  if (--work_->count_ == 0) work_->idle_.notify_all();
}

bool PendingWork::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return count_ == 0; });
}

rt::Task<void> counted(PendingWork::Token token, rt::Task<void> task) {
  co_await std::move(task);
  (void)token;
}

void engine_shutdown(EngineImpl& engine) {
  engine.shared->shutting_down = true;
  engine.stop_send(std::nullopt);
  engine.cancel_recv(std::nullopt);

  EngineShared& shared = *engine.shared;
  {
    std::lock_guard lock(shared.warm_mu);
    if (shared.warm_code) {
      spawn_release_code(shared, shared.warm_code->lease);
      shared.warm_code.reset();
    }
  }
  end_tunnel(shared);
}

void end_tunnel(EngineShared& shared) {
  std::optional<tunnel::TunnelRunner> runner;
  {
    std::lock_guard lock(shared.tunnel_mu);
    if (shared.tunnel_slot) runner.emplace(std::move(*shared.tunnel_slot));
    shared.tunnel_slot.reset();
  }
  runner.reset();
  std::shared_ptr<serve::LocalServer> server;
  {
    std::lock_guard lock(shared.server_mu);
    server = std::move(shared.server_slot);
    shared.server_slot.reset();
  }
  server.reset();
  tunnel::kill_registered_children();
}

}  // namespace corvane::engine
