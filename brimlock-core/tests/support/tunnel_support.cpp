/*
 * Captures log events for assertions. The constructor installs a process-wide sink that appends
 * each event to the shared State under its mutex, and the destructor removes the sink. events()
 * copies the list and count() scans it under the same lock.
 */
#include "tunnel_support.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace brimlock::tunnel_testing {

namespace fs = std::filesystem;

LogRecorder::LogRecorder() {
  log::set_sink([st = st_](const log::Event& e) {
    std::lock_guard lock(st->mu);
    st->events.push_back(e);
  });
}

LogRecorder::~LogRecorder() { log::set_sink({}); }

std::vector<log::Event> LogRecorder::events() const {
  std::lock_guard lock(st_->mu);
  return st_->events;
}

std::size_t LogRecorder::count(std::string_view target, std::string_view message) const {
  std::lock_guard lock(st_->mu);
  std::size_t n = 0;
  for (auto& e : st_->events)
    if (e.target == target && (message.empty() || e.message == message)) ++n;
  return n;
}

}  // namespace brimlock::tunnel_testing
