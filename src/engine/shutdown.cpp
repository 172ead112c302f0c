// Shutdown when the window closes: stop everything, give back the warm code
// and end the tunnel program, waiting for nothing.
#include "engine/engine_impl.hpp"

namespace corvane::engine {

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
