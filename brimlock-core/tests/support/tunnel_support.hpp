#pragma once
// Shared pieces of the tunnel tests: a temporary folder, a log recorder and
// the path of the fake tunnel program.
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

// Polls until pred() holds or the limit passes; returns pred().
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

}  // namespace brimlock::tunnel_testing
