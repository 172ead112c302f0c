#include "engine_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "brimlock/tunnel.hpp"

namespace corvane::engine::testing {

struct RecordingSink::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> events;
};

RecordingSink::RecordingSink() : st_(std::make_shared<State>()) {}

EngineEventSink RecordingSink::sink() const {
  return [st = st_](const EngineEvent& e) {
    std::string json = engine_event_json(e);
    std::lock_guard lock(st->mu);
    st->events.push_back(std::move(json));
    st->cv.notify_all();
  };
}

std::vector<std::string> RecordingSink::events() const {
  std::lock_guard lock(st_->mu);
  return st_->events;
}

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
  return st_->cv.wait_for(lock, limit, [&] { return pred(st_->events); });
}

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

EngineHarness::EngineHarness(HarnessOptions options) : clock(std::make_shared<rt::ManualClock>()) {
  EngineOptions eo;
  if (options.manual_clock) eo.clock = clock;
  eo.tunnel_clock = options.manual_tunnel_clock ? std::shared_ptr<rt::Clock>(clock) : rt::Clock::real();
  eo.threads = 4;
  engine = make_engine(events.sink(), eo);
}

EngineHarness::~EngineHarness() {
  engine->halt();
  brimlock::tunnel::kill_registered_children();
}

void EngineHarness::advance(rt::Duration total, rt::Duration step, std::chrono::milliseconds pause) {
  while (total.count() > 0) {
    auto d = std::min(total, step);
    clock->advance(d);
    total -= d;
    std::this_thread::sleep_for(pause);
  }
}

bool EngineHarness::advance_until(const std::function<bool()>& pred, rt::Duration step,
                                  std::chrono::milliseconds pause, int max_steps) {
  for (int i = 0; i < max_steps; ++i) {
    if (pred()) return true;
    clock->advance(step);
    std::this_thread::sleep_for(pause);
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

std::string refused_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound, never listened: connections are refused
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

DriverProcess::DriverProcess(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  });
}

DriverProcess::~DriverProcess() {
  close_stdin();
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void DriverProcess::send(const std::string& line) {
  std::string l = line + "\n";
  const char* p = l.data();
  std::size_t left = l.size();
  while (left > 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("driver stdin closed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void DriverProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<std::string> DriverProcess::wait_line(const std::function<bool(const std::string&)>& pred,
                                                    std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (pred(lines_[i])) {
        found = lines_[i];
        return true;
      }
    return eof_;
  });
  return found;
}

std::optional<std::string> DriverProcess::wait_line(const std::string& contains, std::chrono::milliseconds limit) {
  return wait_line([&](const std::string& l) { return l.find(contains) != std::string::npos; }, limit);
}

std::vector<std::string> DriverProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<int> DriverProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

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
  auto close = s.rfind(')');
  return close == std::string_view::npos || close + 2 >= s.size() || s[close + 2] != 'Z';
}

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
