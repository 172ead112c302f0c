#include "tunnel_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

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

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace brimlock::tunnel_testing
