#pragma once
// The real corvane executable under test: its own Xvfb, session bus, home
// and XDG folders, and the test hook through which a test runs script in the
// page. Every process is ended by its pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display.hpp"
#include "process.hpp"

namespace corvane::test {

// A home of its own (HOME, XDG_*) below a fresh temporary folder.
class AppHome {
 public:
  AppHome();
  ~AppHome();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return home() / ".local/share"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  std::vector<std::string> env() const;

 private:
  std::filesystem::path root_;
};

struct AppOptions {
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, added last
  std::string screen = "1280x800x24";
  // Openbox manages the display (started before the app, with the app's
  // home), so the window gets a frame.
  bool window_manager = false;
};

class AppProcess {
 public:
  AppProcess(const std::filesystem::path& exe, const AppHome& home, AppOptions options);
  ~AppProcess();

  bool ok() const { return display_ && display_->ok() && bus_ && bus_->ok() && app_; }
  const std::string& display() const { return display_->name(); }
  e2e::Child& child() { return *app_; }

  // Runs the body of an async function in the page; the reply object
  // {"ok":…,"value":…} or none when the app did not answer in time.
  std::optional<nlohmann::json> eval(const std::string& body,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The value of eval, or null on any failure.
  nlohmann::json value(const std::string& body);
  // value(body) again every 200 ms until ok holds for it or limit passes;
  // the last value.
  nlohmann::json wait_value(const std::string& body, const std::function<bool(const nlohmann::json&)>& ok,
                            std::chrono::milliseconds limit);
  // How long a round trip through the app's UI thread took (the hook's
  // ping); none when it got no answer within the limit.
  std::optional<std::chrono::milliseconds> ping(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the page has answered bootstrap and shows its view.
  bool wait_booted(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until the page is past its offline gate.
  bool wait_online(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs xdotool (or another X tool) on this display; its output.
  std::string x(const std::string& command) const;
  // The visible top-level window's id with exactly this title; "" if none.
  std::string window_id(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // A PNG of the whole screen (for looking at by hand).
  void screenshot(const std::filesystem::path& png) const;
  // SIGTERM (or sig); the exit status, none when it did not end in time.
  std::optional<int> stop(int sig, std::chrono::milliseconds limit);

 private:
  // Sends one line to the hook and reads the one-line answer.
  std::optional<nlohmann::json> request(const std::string& line, std::chrono::milliseconds limit);

  std::filesystem::path hook_;
  std::unique_ptr<Xvfb> display_;
  std::unique_ptr<DbusSession> bus_;
  std::unique_ptr<e2e::Child> window_manager_;
  std::unique_ptr<e2e::Child> app_;
};

// One running process as /proc/<pid>/stat shows it.
struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string comm;
};

// Every process that has not ended (zombies left out).
std::vector<Proc> processes();
// The running processes below `root` (children, their children, ...).
std::vector<pid_t> descendants(pid_t root);
// The app's web process: the one of its descendants that runs WebKit's web
// process program; 0 when there is none.
pid_t web_process_of(pid_t app);

// A pairing service of the test's own (the stand-in program `standin_exe`)
// and the environment that points the app at it, with the tunnel program's
// stand-in `fake_tunnel` coming up. The stand-in is ended by its pid.
struct Online {
  Online(const std::string& standin_exe, const std::string& fake_tunnel);
  ~Online();
  e2e::Child standin;
  std::vector<std::string> env;  // empty when the stand-in did not start
};

}  // namespace corvane::test
