/*
 * Keeps one process-wide sink behind a mutex. emit copies the shared pointer under the lock and
 * calls the sink outside it, so set_sink can replace it meanwhile.
 */
#include "brimlock/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace brimlock::log {

namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_enabled{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  // An empty sink clears the pointer, so enabled then reports false.
  g_enabled = static_cast<bool>(g_sink);
}

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (!sink) return;
  (*sink)(Event{level, std::string(target), std::string(message), std::move(fields)});
}

}  // namespace brimlock::log
