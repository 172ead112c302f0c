/*
 * Starts the app under test in a private environment and talks to it through its test hook.
 * AppHome makes a temporary tree, and env() points HOME and the XDG variables into it. AppProcess
 * starts an Xvfb and a dbus-daemon, optionally openbox, then the executable with that environment
 * plus the hook socket path; its destructor ends them in reverse order. request sends one line
 * over the Unix socket at hook_ and reads one newline-terminated JSON reply; eval, ping, value,
 * wait_value and the wait_* helpers are layers over it. The free functions read /proc to find
 * processes below the app and its WebKit web process.
 */
#include "app_process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AppHome::AppHome() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-app-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the created folder's name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(data_home());
  fs::create_directories(config_home());
  fs::create_directories(runtime_dir());
  // XDG_RUNTIME_DIR must be accessible to its owner only, so the permissions are set to 0700
  // explicitly instead of relying on the umask that create_directories applies.
  fs::permissions(runtime_dir(), fs::perms::owner_all);
}

AppHome::~AppHome() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

std::vector<std::string> AppHome::env() const {
  return {"HOME=" + home().string(),
          "XDG_DATA_HOME=" + data_home().string(),
          "XDG_CONFIG_HOME=" + config_home().string(),
          "XDG_CACHE_HOME=" + (home() / ".cache").string(),
          "XDG_STATE_HOME=" + (home() / ".local/state").string(),
          "XDG_RUNTIME_DIR=" + runtime_dir().string(),
          "XDG_DATA_DIRS=/usr/local/share:/usr/share",
          "XDG_CONFIG_DIRS=/etc/xdg",
          "BRIMLOCK_DATA_DIR=" + (data_home() / "brimlock").string()};
}

AppProcess::AppProcess(const fs::path& exe, const AppHome& home, AppOptions options) {
  display_ = std::make_unique<Xvfb>(options.screen);
  bus_ = std::make_unique<DbusSession>();
  // Without a display or a bus no app is started, so app_ stays null and ok() reports false.
  if (!display_->ok() || !bus_->ok()) return;
  hook_ = home.root() / "hook.sock";
  std::vector<std::string> env = home.env();
  for (std::string e : {"DISPLAY=" + display_->name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                        // No accessibility bus: nothing is started that would outlive the test.
                        std::string("AT_SPI_BUS_ADDRESS=unix:path=/nonexistent"), std::string("NO_AT_BRIDGE=1"),
                        std::string("GSETTINGS_BACKEND=memory"), std::string("GDK_BACKEND=x11"),
                        "CORVANE_TEST_HOOK=" + hook_.string()})
    env.push_back(e);
  if (options.window_manager) {
    // Openbox gets the home's variables and the display, bus and hook, but not options.env, which
    // is appended only after it has started.
    window_manager_ = std::make_unique<e2e::Child>(std::vector<std::string>{"openbox", "--sm-disable"}, env);
    // Managing once it names its check window on the root window.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Polls every 50 ms for up to 20 s; on timeout the constructor returns before starting the
    // app, so ok() is false.
    while (x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Appended last, so a test can add its own variables, e.g. GDK_SCALE=2.
  for (auto& e : options.env) env.push_back(e);
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  app_ = std::make_unique<e2e::Child>(argv, env);
}

AppProcess::~AppProcess() {
  // The app is stopped first, while its display and bus still exist; the remaining members are
  // then reset in reverse order of creation.
  if (app_) stop(SIGTERM, 5s);
  app_.reset();
  window_manager_.reset();
  bus_.reset();
  display_.reset();
}

// Returns the exit status only if the process ended within limit after sig. Otherwise it is sent
// SIGKILL and waited for up to 10 s, and none is still returned.
std::optional<int> AppProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (!app_) return std::nullopt;
  app_->kill(sig);
  auto st = app_->wait_exit(limit);
  if (!st) {
    app_->kill(SIGKILL);
    app_->wait_exit(10s);
  }
  return st;
}

namespace {

int connect_unix(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and at most sizeof sun_path - 1 bytes are copied, so the path stays
  // NUL-terminated and a longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  // A read that gets nothing for 30 s fails and ends request's loop with no reply, whatever limit
  // the caller gave.
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

}  // namespace

std::optional<nlohmann::json> AppProcess::request(const std::string& line, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int s = -1;
  // The socket may not exist yet while the app starts, so connecting is retried every 50 ms; limit
  // bounds only this wait.
  while ((s = connect_unix(hook_)) < 0) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = line + "\n";
  std::optional<nlohmann::json> reply;
  // A short write counts as a failure and yields no reply.
  if (::write(s, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
    std::string in;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      // The reply is complete once the received text ends in a newline. EOF or an error before
      // that leaves reply empty. parse without exceptions yields a discarded value on bad JSON,
      // which is turned into none below.
      if (!in.empty() && in.back() == '\n') {
        reply = nlohmann::json::parse(in, nullptr, false);
        break;
      }
    }
  }
  ::close(s);
  if (reply && reply->is_discarded()) reply.reset();
  return reply;
}

std::optional<nlohmann::json> AppProcess::eval(const std::string& body, std::chrono::milliseconds limit) {
  // The body travels as a JSON string literal: return "a"; is sent as "return \"a\";", so quotes
  // and newlines in the script survive.
  return request(nlohmann::json(body).dump(), limit);
}

std::optional<std::chrono::milliseconds> AppProcess::ping(std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = request(R"({"ping":true})", limit);
  // Only a reply whose "value" is the string "pong" counts. The measured time includes the wait to
  // connect.
  if (!r || r->value("value", "") != "pong") return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

nlohmann::json AppProcess::value(const std::string& body) {
  auto r = eval(body);
  // A missing reply, or one whose ok is absent or false, gives null. operator[] on a reply without
  // "value" also gives null.
  if (!r || !r->value("ok", false)) return nullptr;
  return (*r)["value"];
}

nlohmann::json AppProcess::wait_value(const std::string& body, const std::function<bool(const nlohmann::json&)>& ok,
                                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  nlohmann::json v;
  // The body is evaluated at least once, even with a zero limit, and each call may itself take up
  // to 30 s, so the total can exceed limit.
  do {
    v = value(body);
    if (ok(v)) return v;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return v;
}

bool AppProcess::wait_booted(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto v = value(
        "const shell = document.getElementById('app-shell');"
        "return document.body.classList.contains('setup-mode') || (shell !== null && !shell.hidden);");
    // A missing answer is null, which never equals true, so the loop simply tries again 100 ms
    // later.
    if (v == true) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool AppProcess::wait_online(std::chrono::milliseconds limit) {
  return wait_value("return document.getElementById('offline-gate').hidden;",
                    [](const nlohmann::json& v) { return v == true; }, limit) == true;
}

Online::Online(const std::string& standin_exe, const std::string& fake_tunnel)
    : standin({standin_exe, "--listen", "127.0.0.1:0"}) {
  if (auto url = standin.wait_line("http", 20s))
    env = {"BRIMLOCK_PAIR_URL=" + *url, "BRIMLOCK_CLOUDFLARED=" + fake_tunnel, "FAKE_CLOUDFLARED_MODE=normal"};
}

Online::~Online() {
  standin.kill(SIGTERM);
  standin.wait_exit(5s);
}

std::string AppProcess::x(const std::string& command) const {
  // stderr is discarded and trailing newlines and spaces are stripped, so "1\n" compares equal to
  // "1".
  std::string out = capture("DISPLAY=" + display_->name() + " " + command + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string AppProcess::window_id(const std::string& title, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    // The title is anchored with ^ and $, so only an exact name matches; when several windows
    // match, the first id listed is returned.
    std::string ids = x("xdotool search --onlyvisible --name '^" + title + "$'");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return {};
}

void AppProcess::screenshot(const fs::path& png) const { x("import -window root '" + png.string() + "'"); }

// Every process that has not ended (zombies left out).
std::vector<Proc> processes() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit entries under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    // rfind is used because the command name itself may contain ')'. For "12 (a) b) S 1 …" this
    // gives comm "a) b", state 'S' and parent 1.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    Proc p;
    rest >> state >> p.parent;
    if (state == 'Z') continue;
    p.pid = std::stoi(name);
    p.comm = line.substr(open + 1, close - open - 1);
    out.push_back(std::move(p));
  }
  return out;
}

// The running processes below `root` (children, their children, ...).
std::vector<pid_t> descendants(pid_t root) {
  // Walks breadth-first over one snapshot, so processes started after it are missed. Indexing is
  // used instead of iterators because push_back may reallocate out; root is dropped at the end.
  const auto all = processes();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const Proc& p : all)
      if (p.parent == out[i]) out.push_back(p.pid);
  out.erase(out.begin());
  return out;
}

// The app's web process: the one of its descendants that runs WebKit's web
// process program; 0 when there is none.
pid_t web_process_of(pid_t app) {
  for (pid_t pid : descendants(app)) {
    std::error_code ec;
    // A process that has gone or whose exe link cannot be read is skipped.
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "WebKitWebProcess") return pid;
  }
  return 0;
}

}  // namespace corvane::test
