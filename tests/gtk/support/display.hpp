#pragma once
// Test helpers for window and desktop tests: an Xvfb display and a private
// D-Bus session bus, each a child process ended by its pid; and driving the
// GLib default loop by hand until something is done.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::test {

// A helper process that also ends when the thread that started it ends
// (PR_SET_PDEATHSIG), so a test that crashes leaves no server behind. Its
// standard output is a pipe; first_line reads one line of it.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& argv);
  ~Helper();  // SIGTERM, then SIGKILL, by pid; reaped
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  pid_t pid() const { return pid_; }
  std::string first_line(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Xvfb on a display number it finds free itself (-displayfd).
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "1280x800x24");
  ~Xvfb();  // SIGTERM, then SIGKILL, by pid
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  pid_t pid() const { return server_ ? server_->pid() : -1; }

 private:
  std::unique_ptr<Helper> server_;
  std::string name_;
};

// A dbus-daemon with a session bus of its own.
class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Helper> daemon_;
  std::string address_;
  std::string config_;
};

// Iterates the default main context until done() or the limit; returns done().
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

template <class T>
bool pump_until_ready(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
}

// Runs a command (through sh -c, test-made text only) and returns its stdout.
std::string capture(const std::string& command);

}  // namespace corvane::test
