// The online check: is the pairing service healthy? When it is, the tunnel
// and a warm code are prepared at once so that a send can start quickly.
#include "engine/engine_impl.hpp"

namespace corvane::engine {

rt::Task<void> check_online_task(EngineRef engine) {
  const bool online = co_await pair::check_pair_health();
  engine->emit(OnlineState{online, false});
  if (!online) co_return;
  (void)ensure_tunnel(*engine->shared, false);
  warm_pair(engine->shared, false);
}

rt::Task<void> bootstrap_online_task(EngineRef engine) { return check_online_task(std::move(engine)); }

}  // namespace corvane::engine
