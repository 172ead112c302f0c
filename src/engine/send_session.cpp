// Send sessions.
#include "engine/engine_impl.hpp"

namespace corvane::engine {

PendingSession EngineImpl::start_send(std::vector<std::string>) { return PendingSession(next_id(), [] {}); }

void EngineImpl::stop_send(std::optional<std::int64_t>) {}

void EngineImpl::refresh_send_code(std::int64_t) {}

rt::Task<void> send_task(EngineRef, std::int64_t, std::vector<std::string>, rt::Receiver<Signal>,
                         rt::Receiver<Signal>) {
  co_return;
}

rt::Task<void> run_send_session(EngineRef, std::int64_t, std::vector<std::string>, rt::Receiver<Signal>,
                                rt::Receiver<Signal>) {
  co_return;
}

std::string default_entry_name(const std::optional<std::string>& name) { return name ? *name : "文件"; }

}  // namespace corvane::engine
