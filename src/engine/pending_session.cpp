/*
 * Holds a launch callback that runs at most once. It runs on launch(), on destruction, or when the
 * object is overwritten by move assignment. A moved-from object holds null and runs nothing.
 */
#include "engine/engine.hpp"

#include <utility>

namespace corvane::engine {

PendingSession::PendingSession(std::int64_t id, std::function<void()> launch)
    : id_(id), launch_(std::move(launch)) {}

PendingSession::PendingSession(PendingSession&& other) noexcept
    : id_(other.id_), launch_(std::exchange(other.launch_, nullptr)) {}

PendingSession& PendingSession::operator=(PendingSession&& other) noexcept {
  if (this != &other) {
    // The target's own pending launch runs before it is replaced.
    launch();
    id_ = other.id_;
    launch_ = std::exchange(other.launch_, nullptr);
  }
  return *this;
}

PendingSession::~PendingSession() { launch(); }

void PendingSession::launch() {
  if (auto f = std::exchange(launch_, nullptr)) f();
}

}  // namespace corvane::engine
