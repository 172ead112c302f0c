#include "engine_testing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "brimlock/tunnel.hpp"
#include "loopback_server.hpp"

namespace corvane::engine::testing {

// Kept behind a shared_ptr, so sink closures stay valid even if they outlive the RecordingSink
// that made them.
struct RecordingSink::State {
  using Hook = std::function<void(const std::string&)>;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> events;
  // Held as a shared_ptr so the sink can copy it under the lock and then call it without the lock.
  std::shared_ptr<const Hook> hook;
};

RecordingSink::RecordingSink() : st_(std::make_shared<State>()) {}

EngineEventSink RecordingSink::sink() const {
  // Captures the state by value, which keeps it alive as long as the engine holds the sink.
  return [st = st_](const EngineEvent& e) {
    std::string json = engine_event_json(e);
    std::shared_ptr<const State::Hook> hook;
    {
      std::lock_guard lock(st->mu);
      st->events.push_back(json);
      st->cv.notify_all();
      hook = st->hook;
    }
    // Called after the lock is released, so a hook may call events() or clear() without
    // deadlocking.
    if (hook) (*hook)(json);
  };
}

void RecordingSink::set_hook(std::function<void(const std::string& json)> hook) {
  std::lock_guard lock(st_->mu);
  // An empty function removes the hook.
  st_->hook = hook ? std::make_shared<const State::Hook>(std::move(hook)) : nullptr;
}

std::vector<std::string> RecordingSink::events() const {
  std::lock_guard lock(st_->mu);
  return st_->events;
}

// Only a prefix match on the first key: {"type":"sendBurned","sessionId":7} gives sendBurned, and
// any text not starting with {"type":" gives an empty string.
std::string event_type(std::string_view json) {
  constexpr std::string_view kKey = R"({"type":")";
  if (json.substr(0, kKey.size()) != kKey) return {};
  auto rest = json.substr(kKey.size());
  return std::string(rest.substr(0, rest.find('"')));
}

std::vector<std::string> RecordingSink::of_type(std::string_view type) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (event_type(e) == type) out.push_back(e);
  return out;
}

std::size_t RecordingSink::count(std::string_view type) const { return of_type(type).size(); }

bool RecordingSink::wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  // The predicate is checked on each notification under the lock; on timeout the result is the
  // predicate's last value.
  return st_->cv.wait_for(lock, limit, [&] { return pred(st_->events); });
}

// Counts every matching event recorded so far, including ones from before the call, so tests call
// clear() first to wait only for new events.
bool RecordingSink::wait_count(std::string_view type, std::size_t n, std::chrono::milliseconds limit) const {
  return wait_until(
      [&](const std::vector<std::string>& evs) {
        std::size_t k = 0;
        for (auto& e : evs)
          if (event_type(e) == type) ++k;
        return k >= n;
      },
      limit);
}

void RecordingSink::clear() {
  std::lock_guard lock(st_->mu);
  st_->events.clear();
}

std::string fake_tunnel_program() { return FAKE_CLOUDFLARED; }

void use_fake_tunnel(const std::string& mode, const std::string& start_log, int slow_delay_secs) {
  ::setenv("BRIMLOCK_CLOUDFLARED", FAKE_CLOUDFLARED, 1);
  ::setenv("FAKE_CLOUDFLARED_MODE", mode.c_str(), 1);
  ::setenv("FAKE_CLOUDFLARED_DELAY", std::to_string(slow_delay_secs).c_str(), 1);
  if (start_log.empty())
    ::unsetenv("FAKE_CLOUDFLARED_LOG");
  else
    ::setenv("FAKE_CLOUDFLARED_LOG", start_log.c_str(), 1);
}

// The manual clock always exists, but the engine gets it only when manual_clock is set; the tunnel
// clock is chosen on its own.
EngineHarness::EngineHarness(HarnessOptions options) : clock(std::make_shared<rt::ManualClock>()) {
  EngineOptions eo;
  if (options.manual_clock) eo.clock = clock;
  eo.tunnel_clock = options.manual_tunnel_clock ? std::shared_ptr<rt::Clock>(clock) : rt::Clock::real();
  eo.threads = 4;
  engine = make_engine(events.sink(), eo);
}

// The engine is halted first, then any tunnel child still registered is killed so none outlives
// the test.
EngineHarness::~EngineHarness() {
  engine->halt();
  brimlock::tunnel::kill_registered_children();
}

// Moves the clock in steps, sleeping in real time after each one so worker threads can react; for
// example, a total of 2 s with 500 ms steps gives four advances.
void EngineHarness::advance(rt::Duration total, rt::Duration step, std::chrono::milliseconds pause) {
  while (total.count() > 0) {
    auto d = std::min(total, step);
    clock->advance(d);
    total -= d;
    std::this_thread::sleep_for(pause);
  }
}

// Checks the predicate before each step, so it returns without moving the clock if the predicate
// already holds; after max_steps it waits up to kRealTimeGrace in real time.
bool EngineHarness::advance_until(const std::function<bool()>& pred, rt::Duration step,
                                  std::chrono::milliseconds pause, int max_steps) {
  for (int i = 0; i < max_steps; ++i) {
    if (pred()) return true;
    clock->advance(step);
    std::this_thread::sleep_for(pause);
  }
  // The clock stays where it is: what is still in flight on real time (a
  // request to the stand-in on a loaded machine) may still land.
  const auto grace_end = std::chrono::steady_clock::now() + kRealTimeGrace;
  while (std::chrono::steady_clock::now() < grace_end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::optional<WarmCode> EngineHarness::warm_code() const {
  std::lock_guard lock(engine->shared->warm_mu);
  return engine->shared->warm_code;
}

bool EngineHarness::tunnel_running() const {
  std::lock_guard lock(engine->shared->tunnel_mu);
  return engine->shared->tunnel_slot.has_value();
}

std::uint16_t EngineHarness::listener_port() const {
  std::lock_guard lock(engine->shared->server_mu);
  return engine->shared->server_slot ? engine->shared->server_slot->port : 0;
}

PairService::PairService(brimlock::standin::Options options) : runtime_(std::make_unique<rt::Runtime>(2)) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto started = brimlock::standin::PairStandin::start(runtime_->executor(), std::move(options));
  if (!started.ok()) throw std::runtime_error(started.error().message());
  svc_ = std::move(started).value();
  ::setenv("BRIMLOCK_PAIR_URL", svc_->url().c_str(), 1);
}

PairService::~PairService() {
  svc_.reset();
  runtime_->stop();
}

std::string PairService::url() const { return svc_->url(); }

std::vector<brimlock::standin::LoggedRequest> PairService::requests() const { return svc_->requests(); }

// Health checks are left out, so polling does not change the counts the tests compare.
std::vector<std::string> PairService::calls() const {
  std::vector<std::string> out;
  for (auto& r : requests()) {
    if (r.target == "/health") continue;
    out.push_back(r.method + " " + r.target);
  }
  return out;
}

std::vector<std::string> PairService::methods() const {
  std::vector<std::string> out;
  for (auto& r : requests())
    if (r.target != "/health") out.push_back(r.method);
  return out;
}

std::size_t PairService::held() const { return svc_->channels_held(); }

// Takes the newest POST; an unreadable body or no POST at all records a test failure and returns a
// default request.
brimlock::pair::CreateReq last_create(const PairService& svc) {
  auto reqs = svc.requests();
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    if (it->method != "POST") continue;
    auto parsed = brimlock::pair::CreateReq::from_json(it->body);
    if (parsed.ok()) return std::move(parsed).value();
    ADD_FAILURE() << "unreadable POST body: " << it->body;
    return {};
  }
  ADD_FAILURE() << "no POST";
  return {};
}

// The first four characters of an eight-character short code name the channel; a published port
// other than 1 counts as published, polled every 5 ms until the limit.
bool wait_published(const brimlock::standin::PairStandin& svc, const std::string& short_code,
                    std::chrono::milliseconds limit) {
  if (short_code.size() != 8) return false;
  const std::string channel = short_code.substr(0, 4);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto port = svc.published_port(channel);
    if (port && *port != 1) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string refused_url() { return "http://127.0.0.1:" + std::to_string(testsupport::refused_port()); }

// Signal 0 only tests existence: ESRCH means the process is gone, and any other error means it
// exists but may not be signalled.
bool process_alive(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
  // A zombie still answers the signal test; look at its state.
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* f = std::fopen(stat_path.c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view s(buf, n);
  // The state letter follows the last ')' and a space, searched from the end because the command
  // name may itself contain ')'; a Z there means a zombie, which counts as not alive.
  auto close = s.rfind(')');
  return close == std::string_view::npos || close + 2 >= s.size() || s[close + 2] != 'Z';
}

// A successful connect to loopback on that port means something is still listening.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvane::engine::testing
