#pragma once
// Shared pieces of the tunnel tests: a log recorder, and the test kit's
// folder, wait and file helpers under their old names.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brimlock/log.hpp"
#include "temp_dir.hpp"

namespace brimlock::tunnel_testing {

using testkit::TempDir;

// Records every log event while it lives.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<log::Event> events() const;
  // Events whose target and message match (message "" matches any).
  std::size_t count(std::string_view target, std::string_view message = {}) const;

 private:
  struct State {
    std::mutex mu;
    std::vector<log::Event> events;
  };
  // Shared with the sink: a thread may still be inside it after we are gone.
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

using testkit::eventually;
using testkit::read_file;
using testkit::write_file;

}  // namespace brimlock::tunnel_testing
