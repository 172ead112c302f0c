/*
 * Runs helper programs as child processes and waits for the first line they print. Helper forks
 * and execs with stdout on a pipe. Xvfb and DbusSession each own a Helper and treat its first line
 * (the display number or the bus address) as the sign that it is ready. pump_until drives the GLib
 * default main context by hand, and capture runs a shell command and collects its output.
 */
#include "display.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

namespace corvane::test {

using namespace std::chrono_literals;

Helper::Helper(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; dup2 onto fd 1 gives the child a stdout
  // without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // execvp needs mutable char* arguments, so they are prepared from a copy before the fork.
  std::vector<std::string> copy(argv);
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // exits at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

Helper::~Helper() {
  if (out_ >= 0) ::close(out_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows up to 500 × 10 ms = 5 s after SIGTERM before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Helper::first_line(std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back to recompute the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte at a time, so nothing past the newline is consumed. EOF, for example when the child
    // has exited, yields "".
    if (::read(out_, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

Xvfb::Xvfb(std::string screen) {
  // -displayfd 1: Xvfb picks the first free display number and writes it to
  // its standard output once it accepts connections.
  // On a loaded machine a server now and then dies at start-up (its keymap
  // compiler fails); a second one is started then.
  for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
    server_ = std::make_unique<Helper>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    // Xvfb prints just the number, e.g. "99", which becomes ":99".
    if (auto line = server_->first_line(20s); !line.empty()) name_ = ":" + line;
  }
}

Xvfb::~Xvfb() = default;

// A session bus that activates no service (no accessibility bus, no file
// manager): whatever a test needs on it, the test puts there.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

DbusSession::DbusSession() {
  char tmpl[] = "/tmp/corvane-bus-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  config_ = std::string(tmpl) + "/session.conf";
  if (FILE* f = std::fopen(config_.c_str(), "w")) {
    std::fputs(kBusConfig, f);
    std::fclose(f);
  }
  daemon_ = std::make_unique<Helper>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config_, "--nofork", "--print-address=1"});
  // An empty address means the daemon printed nothing within 20 s, and ok() is false.
  address_ = daemon_->first_line(20s);
}

DbusSession::~DbusSession() {
  // The daemon is stopped before its config and the folder that mkdtemp made are removed.
  daemon_.reset();
  if (!config_.empty()) {
    std::remove(config_.c_str());
    ::rmdir(config_.substr(0, config_.rfind('/')).c_str());
  }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The iteration does not block, so the loop sleeps 2 ms whenever nothing was dispatched rather
    // than spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace corvane::test
