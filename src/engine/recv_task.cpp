// Receive tasks.
#include "engine/engine_impl.hpp"

namespace corvane::engine {

PendingSession EngineImpl::start_recv(std::string, std::filesystem::path) {
  return PendingSession(next_id(), [] {});
}

void EngineImpl::cancel_recv(std::optional<std::int64_t>) {}

rt::Task<void> recv_task(EngineRef, std::int64_t, std::string, std::filesystem::path) { co_return; }

}  // namespace corvane::engine
