#pragma once
// Pieces of the engine tests: a sink that records every event as the page
// would get it, an engine built for one test (temporary HOME, manual clock,
// the fake tunnel program), and the stand-in pairing service in-process.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "engine/engine_impl.hpp"
#include "process.hpp"
#include "sandbox.hpp"
#include "temp_dir.hpp"
#include "standin.hpp"

namespace corvane::engine::testing {

using namespace std::chrono_literals;

// How long a wait on the manual clock goes on in real time once its steps
// are used up.
inline constexpr auto kRealTimeGrace = 5s;

// Every event the sink got, as its JSON text, in order.
class RecordingSink {
 public:
  RecordingSink();
  EngineEventSink sink() const;

  std::vector<std::string> events() const;
  // The texts of the events of one type ("tunnelStatus", ...).
  std::vector<std::string> of_type(std::string_view type) const;
  std::size_t count(std::string_view type) const;
  // Waits (real time) until pred holds over the recorded texts.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds limit = 10s) const;
  bool wait_count(std::string_view type, std::size_t n, std::chrono::milliseconds limit = 10s) const;
  void clear();
  // Runs on every event once it is recorded, on the emitting thread and
  // outside the sink's lock: it may hold the emitter up or call the engine
  // (whose events come back through here). Empty: none.
  void set_hook(std::function<void(const std::string& json)> hook);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The "type" of an event text.
std::string event_type(std::string_view json);

// The fake tunnel program, used through BRIMLOCK_CLOUDFLARED.
std::string fake_tunnel_program();
// Points BRIMLOCK_CLOUDFLARED at the fake and sets its mode ("normal",
// "slow", "error", "silent", ...); FAKE_CLOUDFLARED_LOG gets one line per start.
void use_fake_tunnel(const std::string& mode, const std::string& start_log = {}, int slow_delay_secs = 1);

struct HarnessOptions {
  bool manual_clock = true;         // the engine's timers
  bool manual_tunnel_clock = false;  // the tunnel manager's limits
};

// One engine for one test. HOME and the XDG folders point into a temporary
// folder for its life.
class EngineHarness {
 public:
  explicit EngineHarness(HarnessOptions options = {});
  ~EngineHarness();  // halts the engine and ends every tunnel child
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // Moves the manual clock in steps of `step`, pausing `pause` of real time
  // after each so the engine's tasks can run.
  void advance(rt::Duration total, rt::Duration step = 600ms, std::chrono::milliseconds pause = 5ms);
  // Steps the manual clock until pred holds; after max_steps, waits up to
  // kRealTimeGrace of real time without moving the clock, then false.
  bool advance_until(const std::function<bool()>& pred, rt::Duration step = 600ms,
                     std::chrono::milliseconds pause = 20ms, int max_steps = 500);

  // The warm code as the engine holds it now.
  std::optional<WarmCode> warm_code() const;
  bool tunnel_running() const;
  std::uint16_t listener_port() const;  // 0 when none

  test::Sandbox sandbox;
  std::shared_ptr<rt::ManualClock> clock;
  RecordingSink events;
  EngineRef engine;
};

// The stand-in pairing service on a small runtime of its own; sets
// BRIMLOCK_PAIR_URL to it.
class PairService {
 public:
  explicit PairService(brimlock::standin::Options options = {});
  ~PairService();
  std::string url() const;
  std::vector<brimlock::standin::LoggedRequest> requests() const;
  // "METHOD /path" of each request, without /health.
  std::vector<std::string> calls() const;
  // Only the methods of calls().
  std::vector<std::string> methods() const;
  std::size_t held() const;
  const brimlock::standin::PairStandin& standin() const { return *svc_; }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<brimlock::standin::PairStandin> svc_;
};

// The body of the last channel creation the service got (health checks may
// come after it); a test failure when there is none.
brimlock::pair::CreateReq last_create(const PairService& svc);

// sendReady shows a taken warm code at once, and the share's port is
// published under it in the background; until then the record holds the
// placeholder port 1. True once the code's record leads to the share.
bool wait_published(const brimlock::standin::PairStandin& svc, const std::string& short_code,
                    std::chrono::milliseconds limit = 10s);

// An http:// base URL on 127.0.0.1 where nothing listens.
std::string refused_url();

// The engine driver as a child process: lines written to its stdin, its
// stdout read line by line. argv[0] is the program (ENGINE_DRIVER, or a
// wrapper such as nsenter before it); extra_env entries NAME=value are added.
class DriverProcess {
 public:
  explicit DriverProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {})
      : child_(std::move(argv), std::move(extra_env), true) {}

  int pid() const { return child_.pid(); }
  void send(const std::string& line) { child_.write_line(line); }
  void close_stdin() { child_.close_stdin(); }
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds limit = 10s) {
    return child_.wait_line_if(pred, limit);
  }
  // The first line that contains the text.
  std::optional<std::string> wait_line(const std::string& contains, std::chrono::milliseconds limit = 10s) {
    return child_.wait_line_if([&](const std::string& l) { return l.find(contains) != std::string::npos; }, limit);
  }
  std::vector<std::string> lines() const { return child_.lines(); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) { return child_.wait_exit(limit); }
  e2e::Child& child() { return child_; }

 private:
  e2e::Child child_;
};

// Polls (real time) until pred holds; returns pred().
using brimlock::testkit::eventually;

// True while a process with this id exists.
bool process_alive(std::uint32_t pid);
// True when something accepts on 127.0.0.1:port.
bool port_open(std::uint16_t port);

}  // namespace corvane::engine::testing
