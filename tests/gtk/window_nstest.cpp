// The real corvane in its window under Xvfb: the window per mode, the page
// booting through the real bridge, the scheme, the bridge kept to the app's
// own page, closing, installing and uninstalling through the page, and files
// dragged onto the window.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app_process.hpp"
#include "sandbox.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/app.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::test::AppHome;
using corvane::test::AppOptions;
using corvane::test::AppProcess;
using corvane::test::Online;
using corvane::test::Proc;
using corvane::test::processes;
using corvane::test::web_process_of;
using corvane::test::read_text;

namespace {

// Calls a command through the page's own bridge and resolves with the answer.
std::string call(const std::string& cmd, const std::string& payload = "null") {
  return "return await new Promise(function (resolve) {"
         "  const id = 4000000000 + Math.floor(Math.random() * 1000000);"
         "  const prev = window.__onRpcResult;"
         "  window.__onRpcResult = function (r) {"
         "    if (r && r.id === id) { window.__onRpcResult = prev; resolve(r); } else if (prev) prev(r);"
         "  };"
         "  window.ipc.postMessage(JSON.stringify({id: id, cmd: '" + cmd + "', payload: " + payload + "}));"
         "});";
}

struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
};

Geometry geometry(const AppProcess& app, const std::string& id) {
  Geometry g;
  const std::string out = app.x("xdotool getwindowgeometry --shell " + id);
  std::smatch m;
  auto grab = [&](const char* key, int& v) {
    if (std::regex_search(out, m, std::regex(std::string(key) + "=(-?[0-9]+)"))) v = std::stoi(m[1]);
  };
  grab("X", g.x);
  grab("Y", g.y);
  grab("WIDTH", g.w);
  grab("HEIGHT", g.h);
  return g;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A key's value in one group of a desktop entry file; "" when missing.
std::string entry_value(const std::string& text, const std::string& group, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inside = line == "[" + group + "]";
    else if (inside && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// An Exec value split into its arguments as a desktop would run it: string
// escapes undone, then quoted arguments with their backslash escapes, "%%" a "%".
std::vector<std::string> exec_argv(const std::string& value) {
  std::string v;
  for (std::size_t i = 0; i < value.size(); ++i) v += value[i] == '\\' && i + 1 < value.size() ? value[++i] : value[i];
  std::vector<std::string> argv;
  std::string arg;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted && c == '\\' && i + 1 < v.size()) arg += v[++i];
    else if (c == '"') quoted = !quoted, any = true;
    else if (c == '%' && i + 1 < v.size() && v[i + 1] == '%') arg += v[++i];
    else if (c == ' ' && !quoted) {
      if (any || !arg.empty()) argv.push_back(arg);
      arg.clear();
      any = false;
    } else arg += c;
  }
  if (any || !arg.empty()) argv.push_back(arg);
  return argv;
}

// The class part of a window's WM_CLASS ("instance", "class").
std::string wm_class(const AppProcess& app, const std::string& id) {
  std::smatch m;
  const std::string out = app.x("xprop -id " + id + " WM_CLASS");
  return std::regex_search(out, m, std::regex("\"([^\"]*)\", \"([^\"]*)\"")) ? m[2].str() : out;
}

TEST(AppUri, OnlyTheAppsOwnPageCountsAsTheApp) {
  using corvane::shell::gtk::is_app_uri;
  for (const char* yes : {"corvane://app", "corvane://app/", "corvane://app/index.html", "corvane://app/x?y#z",
                          "corvane://app?x"})
    EXPECT_TRUE(is_app_uri(yes)) << yes;
  for (const char* no : {"", "corvane://", "corvane://apps/index.html", "corvane://app.evil/", "corvane://app@evil/",
                         "http://app/index.html", "file:///index.html", "about:blank", "CORVANE://app/",
                         "data:text/html,corvane://app/"})
    EXPECT_FALSE(is_app_uri(no)) << no;
}

class Window : public ::testing::Test {
 protected:
  std::unique_ptr<AppProcess> start(AppOptions o, const fs::path& exe = CORVANE_EXE) {
    auto app = std::make_unique<AppProcess>(exe, home_, std::move(o));
    // Thrown, the test fails at once instead of using an app that is not there.
    if (!app->ok()) throw std::runtime_error("the app, its display or its bus did not start");
    return app;
  }
  AppHome home_;
};

// The pid of the app's child running `comm` (the fake tunnel program ends in
// `sleep`), or 0.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (const Proc& p : processes())
    if (p.parent == parent && p.comm == comm) return p.pid;
  return 0;
}

bool alive(pid_t pid) {
  for (const Proc& p : processes())
    if (p.pid == pid) return true;
  return false;
}

TEST_F(Window, RunModeBootsThroughTheBridgeAndEndsOnSigterm) {
  AppOptions options{{"--portable"}};
  // The stand-in pairing service: online, the engine keeps a (fake) tunnel.
  const fs::path pair_log = home_.root() / "pair.log";
  e2e::Child standin({PAIR_STANDIN, "--listen", "127.0.0.1:0", "--request-log", pair_log.string()});
  auto url = standin.wait_line("http", 20s);
  ASSERT_TRUE(url) << standin.transcript();
  options.env = {"BRIMLOCK_PAIR_URL=" + *url, "BRIMLOCK_CLOUDFLARED=" FAKE_CLOUDFLARED, "FAKE_CLOUDFLARED_MODE=normal"};
  auto app = start(options);
  const std::string id = app->window_id("Corvane");
  ASSERT_FALSE(id.empty()) << app->child().transcript();
  const Geometry g = geometry(*app, id);
  EXPECT_EQ(g.w, 940);
  EXPECT_EQ(g.h, 660);
  // Centred on the 1280x800 screen.
  EXPECT_EQ(g.x, 170);
  EXPECT_EQ(g.y, 70);
  const std::string hints = app->x("xprop -id " + id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 760 by 560"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;

  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  EXPECT_EQ(app->value("return document.getElementById('app-version').textContent"), "v0.2.7");
  EXPECT_EQ(app->value("return document.getElementById('panel-send').hidden"), false);
  EXPECT_EQ(app->value("return location.href"), "corvane://app/index.html");
  // An unknown command through the real bridge gets the dispatcher's answer.
  auto r = app->value(call("Bootstrap"));
  EXPECT_EQ(r.value("error", ""), "未知命令: Bootstrap") << r;

  // Once the page's bootstrap found the service online, the engine took a
  // warm code there.
  std::string requests;
  for (int i = 0; i < 100 && requests.find("POST /pair") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(pair_log);
    requests.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(requests.find("POST /pair"), std::string::npos) << requests;
  // The engine keeps a tunnel: the fake tunnel program runs as the app's child.
  pid_t tunnel = 0;
  for (int i = 0; i < 200 && !(tunnel = child_named(app->child().pid(), "sleep")); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(tunnel, 0) << "no tunnel child";

  // SIGTERM ends the process with 0 promptly. The bound leaves room for a
  // loaded machine; the service answers the release at once here.
  const auto t0 = std::chrono::steady_clock::now();
  auto st = app->stop(SIGTERM, 5s);
  ASSERT_TRUE(st) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*st, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (int i = 0; i < 50 && alive(tunnel); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(tunnel)) << "the tunnel child outlived the app";
}

// The client window's place on the screen and its size (xwininfo: xdotool
// counts a frame's offset in twice), and the frame the window manager drew
// around it (left, right, top, bottom; none without a window manager).
struct Framed {
  Geometry client;
  int left = -1, right = -1, top = -1, bottom = -1;
  bool has_frame() const { return left >= 0; }
  Geometry frame() const {
    if (!has_frame()) return client;
    return {client.x - left, client.y - top, client.w + left + right, client.h + top + bottom};
  }
};

Framed framed(const AppProcess& app, const std::string& id) {
  Framed f;
  const std::string info = app.x("xwininfo -id " + id);
  std::smatch m;
  auto grab = [&](const char* key, int& v) {
    if (std::regex_search(info, m, std::regex(std::string(key) + ": *(-?[0-9]+)"))) v = std::stoi(m[1]);
  };
  grab("Absolute upper-left X", f.client.x);
  grab("Absolute upper-left Y", f.client.y);
  grab("Width", f.client.w);
  grab("Height", f.client.h);
  const std::string extents = app.x("xprop -id " + id + " _NET_FRAME_EXTENTS");
  if (std::regex_search(extents, m, std::regex("= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)"))) {
    f.left = std::stoi(m[1]);
    f.right = std::stoi(m[2]);
    f.top = std::stoi(m[3]);
    f.bottom = std::stoi(m[4]);
  }
  return f;
}

// The window fits its monitor's work area at any scale, so the foot of the
// page (the code card, the tunnel status) is on the screen; where the
// mode's size fits, it stays as it is, centred. Under a window manager
// (openbox, whose frame is 1, 1, 20, 5 pixels; 1, 1, 20, 1 without a grip)
// the whole frame is on the screen: the window no larger than the work area
// less its frame. Its minimum size is never larger than its size, so that
// the user can shrink it. Sizes are the screen's pixels.
TEST_F(Window, WindowFitsItsMonitorAtAnyScale) {
  struct Case {
    const char* what;
    bool window_manager;
    std::vector<std::string> args;
    std::string screen;
    const char* scale;
    std::string title;
    Geometry client;
    std::string hint;  // one line of WM_NORMAL_HINTS
  } cases[] = {
      {"scale 1", false, {"--portable"}, "1920x1080x24", "1", "Corvane", {490, 210, 940, 660},
       "minimum size: 760 by 560"},
      {"scale 2", false, {"--portable"}, "1920x1080x24", "2", "Corvane", {20, 0, 1880, 1080},
       "minimum size: 1520 by 1080"},
      {"the wizard at scale 2", false, {"--install"}, "1280x800x24", "2", "Corvane 安装向导", {120, 0, 1040, 800},
       "maximum size: 1040 by 800"},
      // Framed cases last: without a window manager they are skipped.
      {"framed, scale 1", true, {"--portable"}, "1920x1080x24", "1", "Corvane", {491, 230, 940, 660},
       "minimum size: 760 by 560"},
      {"framed, scale 2", true, {"--portable"}, "1920x1080x24", "2", "Corvane", {21, 20, 1880, 1054},
       "minimum size: 1520 by 1054"},
      {"framed, the wizard at scale 2", true, {"--install"}, "1280x800x24", "2", "Corvane 安装向导",
       {121, 20, 1040, 778}, "maximum size: 1040 by 778"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.window_manager && corvane::test::capture("command -v openbox").empty())
      GTEST_SKIP() << "openbox is not installed: the framed cases need a window manager (scripts/setup test installs it)";
    AppOptions options{c.args, {std::string("GDK_SCALE=") + c.scale}};
    options.screen = c.screen;
    options.window_manager = c.window_manager;
    auto app = start(options);
    const std::string id = app->window_id(c.title);
    ASSERT_FALSE(id.empty()) << app->child().transcript();
    ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
    int sw = 0, sh = 0;
    ASSERT_EQ(std::sscanf(c.screen.c_str(), "%dx%d", &sw, &sh), 2);
    auto on_screen = [&](const Geometry& g) { return g.x >= 0 && g.y >= 0 && g.x + g.w <= sw && g.y + g.h <= sh; };
    // Framed, the window is fitted again once the window manager has said
    // what frame it drew.
    Framed f = framed(*app, id);
    for (int i = 0; c.window_manager && i < 100 && !(f.has_frame() && on_screen(f.frame())); ++i) {
      std::this_thread::sleep_for(100ms);
      f = framed(*app, id);
    }
    if (c.window_manager) ASSERT_TRUE(f.has_frame()) << "the window manager reported no frame";
    const Geometry frame = f.frame();
    EXPECT_TRUE(on_screen(frame)) << "frame at " << frame.x << "," << frame.y << " " << frame.w << "x" << frame.h
                                  << " on a " << sw << "x" << sh << " screen";
    EXPECT_EQ(f.client.x, c.client.x);
    EXPECT_EQ(f.client.y, c.client.y);
    EXPECT_EQ(f.client.w, c.client.w);
    EXPECT_EQ(f.client.h, c.client.h);
    const std::string hints = app->x("xprop -id " + id + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find(c.hint), std::string::npos) << hints;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(hints, m, std::regex("minimum size: ([0-9]+) by ([0-9]+)"))) << hints;
    EXPECT_LE(std::stoi(m[1]), f.client.w) << hints;
    EXPECT_LE(std::stoi(m[2]), f.client.h) << hints;
    // The page has the whole window, and the sidebar's foot is in it.
    EXPECT_EQ(app->value("return innerHeight * devicePixelRatio;"), f.client.h);
    if (c.args.front() == "--portable")
      EXPECT_EQ(app->value("const r = document.getElementById('tunnel-pill').getBoundingClientRect();"
                           "return r.top >= 0 && r.bottom <= innerHeight;"),
                true);
  }
}

// SIGTERM, SIGINT and SIGHUP (the session ending) close the app as its close
// button does, and the code it holds is given back before the process ends.
TEST_F(Window, SignalsCloseTheAppAndGiveItsCodeBack) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path pair_log = home_.root() / ("pair-" + std::to_string(sig) + ".log");
    e2e::Child standin({PAIR_STANDIN, "--listen", "127.0.0.1:0", "--request-log", pair_log.string()});
    auto url = standin.wait_line("http", 20s);
    ASSERT_TRUE(url) << standin.transcript();
    auto app = start({{"--portable"},
                      {"BRIMLOCK_PAIR_URL=" + *url, "BRIMLOCK_CLOUDFLARED=" FAKE_CLOUDFLARED,
                       "FAKE_CLOUDFLARED_MODE=normal"}});
    ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
    // The page's bootstrap found the service: the engine holds a warm code.
    std::string requests;
    for (int i = 0; i < 200 && requests.find("POST /pair") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      requests = read_text(pair_log);
    }
    ASSERT_NE(requests.find("POST /pair"), std::string::npos) << requests;
    ASSERT_EQ(requests.find("DELETE /pair/"), std::string::npos) << requests;

    const auto t0 = std::chrono::steady_clock::now();
    auto st = app->stop(sig, 10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st) << "still running 10 s after the signal";
    EXPECT_EQ(*st, 0);
    // Two seconds at most for what is in flight, a little for the rest.
    EXPECT_LT(took, 3s);
    EXPECT_NE(read_text(pair_log).find("DELETE /pair/"), std::string::npos) << read_text(pair_log);
    standin.kill(SIGTERM);
    standin.wait_exit(5s);
  }
}

// When the page's web process dies the window loads the page again, and the
// send the old page showed is ended (its code given back) rather than left
// running where nobody sees it.
TEST_F(Window, ADeadWebProcessGivesAFreshPageAndEndsWhatTheOldOneShowed) {
  const fs::path pair_log = home_.root() / "pair.log";
  e2e::Child standin({PAIR_STANDIN, "--listen", "127.0.0.1:0", "--request-log", pair_log.string()});
  auto url = standin.wait_line("http", 20s);
  ASSERT_TRUE(url) << standin.transcript();
  const fs::path file = home_.root() / "queued.txt";
  { std::ofstream(file) << "to send"; }
  auto app = start({{"--portable"},
                    {"BRIMLOCK_PAIR_URL=" + *url, "BRIMLOCK_CLOUDFLARED=" FAKE_CLOUDFLARED,
                     "FAKE_CLOUDFLARED_MODE=error"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_TRUE(app->wait_online());

  // A send the page shows with its code (the file queued as a drop would).
  ASSERT_EQ(app->value("window.__old = true;"
                       "window.__onEngineEvent({type: 'filesDropped', entries: [{id: " + nlohmann::json(file.string()).dump() +
                       ", path: " + nlohmann::json(file.string()).dump() +
                       ", name: 'queued.txt', isDir: false, fileCount: 1, size: 7, kind: 'text'}]});"
                       "return true;"),
            true);
  const auto code = app->wait_value(
      "const el = document.querySelector('.code-digits');"
      "return el ? el.textContent.replace(/\\D/g, '') : '';",
      [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>().size() == 8; }, 30s);
  ASSERT_TRUE(code.is_string() && code.get<std::string>().size() == 8) << code << app->child().transcript();
  const std::string released = "DELETE /pair/" + code.get<std::string>().substr(0, 4) + " ";
  ASSERT_EQ(read_text(pair_log).find(released), std::string::npos);

  const pid_t web = web_process_of(app->child().pid());
  ASSERT_NE(web, 0) << "no web process below the app";
  ASSERT_EQ(::kill(web, SIGKILL), 0);

  // A new page, booted, answering; the old one's send ended.
  ASSERT_EQ(app->wait_value("return window.__old === undefined && !document.getElementById('app-shell').hidden;",
                            [](const nlohmann::json& v) { return v == true; }, 30s),
            true)
      << app->child().transcript();
  EXPECT_EQ(app->value("return location.href"), "corvane://app/index.html");
  EXPECT_NE(web_process_of(app->child().pid()), web);
  EXPECT_EQ(app->value("return document.querySelector('.code-digits') === null;"), true);
  for (int i = 0; i < 100 && read_text(pair_log).find(released) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(read_text(pair_log).find(released), std::string::npos) << read_text(pair_log);
  EXPECT_EQ(app->value(call("warmupPair")).value("ok", false), true);
  standin.kill(SIGTERM);
}

TEST_F(Window, NothingOutsideTheAppsPageIsReachable) {
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();

  // A web server on loopback that the page tries to leave for.
  const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto where = app->value("window.open('" + url + "/popup');"
                          "location.href = '" + url + "/page';"
                          "await new Promise(function (r) { setTimeout(r, 1500); });"
                          "return location.href;");
  EXPECT_EQ(where, "corvane://app/index.html");
  EXPECT_LT(::accept(srv, nullptr, nullptr), 0) << "the view fetched an outside page";
  ::close(srv);
  EXPECT_EQ(app->x("xdotool search --onlyvisible --name . | wc -l"), "1") << "a second window opened";

  // The scheme's 404, shown as the view's page, then back to the app.
  app->eval("setTimeout(function () { location.href = 'corvane://app/index.htm'; }, 0); return 1;");
  nlohmann::json page;
  for (int i = 0; i < 100 && page != "text/plain|Not Found"; ++i) {
    std::this_thread::sleep_for(100ms);
    page = app->value("return document.contentType + '|' + document.body.innerText.trim()");
  }
  EXPECT_EQ(page, "text/plain|Not Found");
  app->eval("setTimeout(function () { location.href = 'corvane://app/index.html?again'; }, 0); return 1;");
  ASSERT_TRUE(app->wait_booted());
  EXPECT_EQ(app->value(call("warmupPair")).value("ok", false), true);
}

// The worst round trip of a free window. A sanitizer build runs every thread
// several times slower (ASan: 170-530 ms here), so it gets a wider bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kFreeMs = 1000;
#else
constexpr long kFreeMs = 100;
#endif

// Makes the page keep a summary of each answer to an id from 4100000000 on
// in window.__answers: the error, "text of N" (UTF-16 units), "entry of N"
// (bytes) or "ok".
bool record_answers(AppProcess& app) {
  return app.value("window.__answers = {};"
                   "const prev = window.__onRpcResult;"
                   "window.__onRpcResult = function (r) {"
                   "  if (!r || r.id < 4100000000) return prev(r);"
                   "  const d = r.data;"
                   "  window.__answers[r.id] = !r.ok ? r.error"
                   "    : d && typeof d.text === 'string' ? 'text of ' + d.text.length"
                   "    : d && d.entry ? 'entry of ' + d.entry.size : 'ok';"
                   "};"
                   "return true;") == true;
}

// A message the page posts and the answer its id gets.
struct Posted {
  const char* what;
  std::string id;
  std::string build;  // script that leaves the message's text in window.__big
  std::string answer;
};

// Posts the message from the page while this test pings the window's UI
// thread back to back, and returns the worst round trip until the answer was
// there. A loaded machine may stall any one attempt, a window that waits for
// the message stalls every one: up to 5 attempts, until one stays under
// kFreeMs.
void expect_window_free(AppProcess& app, const Posted& c) {
  SCOPED_TRACE(c.what);
  auto attempt = [&] {
    EXPECT_EQ(app.value(c.build + "return window.__big.length > 0;"), true);
    // Posted a moment later by the page itself, while this test pings.
    EXPECT_EQ(app.value("delete window.__answers['" + c.id + "'];"
                        "setTimeout(function () { window.ipc.postMessage(window.__big); window.__big = null; }, 200);"
                        "return true;"),
              true);
    std::atomic<bool> done{false};
    std::atomic<long> worst{0};
    std::thread pinger([&] {
      while (!done) {
        const auto took = app.ping();
        worst = std::max(worst.load(), took ? long(took->count()) : std::numeric_limits<long>::max());
        if (!took) return;
      }
    });
    nlohmann::json answer;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (answer.is_null() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      answer = app.value("return window.__answers['" + c.id + "'] || null;");
    }
    done = true;
    pinger.join();
    EXPECT_EQ(answer, c.answer);
    return worst.load();
  };
  std::vector<long> worst;
  for (int i = 0; i < 5 && (worst.empty() || worst.back() >= kFreeMs); ++i) worst.push_back(attempt());
  EXPECT_LT(worst.back(), kFreeMs) << "worst round trip per attempt (ms): " << testing::PrintToString(worst);
}

// The text of 64 MB that the tests copy and paste: 256 parts of 262,143 "x"
// and an emoji pair and two CJK characters (67,111,168 bytes, 67,109,632
// UTF-16 units).
constexpr const char* kBigTextScript = "('x'.repeat(262143) + '\\u{1F600}中文').repeat(256)";
std::string big_text() {
  std::string unit(262143, 'x');
  unit += "\xF0\x9F\x98\x80中文";
  std::string text;
  for (int i = 0; i < 256; ++i) text += unit;
  return text;
}

// The page's messages are read off the window's thread: while a huge one is
// handled the window still answers at once, and the message gets its answer.
TEST_F(Window, LargeMessagesLeaveTheWindowFree) {
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_TRUE(record_answers(*app));
  const Posted cases[] = {
      {"a 2 MB message of 160,000 keys", "4100000001",
       "const keys = [];"
       "for (let i = 0; i < 160000; i++) keys.push('\"k' + i + '\":' + i);"
       "window.__big = '{\"id\":4100000001,\"cmd\":\"noSuchCommand\",\"payload\":{' + keys.join(',') + '}}';",
       "未知命令: noSuchCommand"},
      // 67 MB; the bridge's parts cut through its emoji pairs in several ways.
      {"a 64 MB text to copy", "4100000002",
       std::string("window.__big = JSON.stringify({id: 4100000002, cmd: 'copyText', payload: {text: ") +
           kBigTextScript + "}});",
       "ok"},
  };
  for (const Posted& c : cases) expect_window_free(*app, c);
  // Messages posted in one go, long ones in parts around a short one: each
  // arrives whole, in its own answer.
  EXPECT_EQ(app->value("const long = function (id, cmd) {"
                       "  return JSON.stringify({id: id, cmd: cmd, payload: {pad: 'y'.repeat(600000)}});"
                       "};"
                       "window.ipc.postMessage(long(4100000021, 'first'));"
                       "window.ipc.postMessage(JSON.stringify({id: 4100000022, cmd: 'second'}));"
                       "window.ipc.postMessage(long(4100000023, 'third'));"
                       "return true;"),
            true);
  EXPECT_EQ(app->wait_value("const a = [4100000021, 4100000022, 4100000023].map(function (id) {"
                            "  return window.__answers[id];"
                            "});"
                            "return a.every(function (x) { return x !== undefined; }) ? a.join('|') : null;",
                            [](const nlohmann::json& v) { return !v.is_null(); }, 20s),
            "未知命令: first|未知命令: second|未知命令: third");
  // The text reached the clipboard whole.
  const fs::path expected = home_.root() / "expected.txt";
  { std::ofstream(expected, std::ios::binary) << big_text(); }
  EXPECT_EQ(app->x("xclip -selection clipboard -o | cmp - '" + expected.string() + "' && echo same"), "same");
}

// Pasting a huge text, by Ctrl+V (stageClipboard) or the receive view's
// paste button (readClipboardText), whether another program or the window
// itself holds it: the window stays free while the text is read, staged or
// handed to the page, and all of it arrives.
TEST_F(Window, PastingALargeTextLeavesTheWindowFree) {
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_TRUE(record_answers(*app));
  const std::string text = big_text();
  const fs::path file = home_.root() / "big.txt";
  { std::ofstream(file, std::ios::binary) << text; }
  const std::string units = "67109632";
  auto paste = [](const char* what, const std::string& id, const char* cmd, std::string answer) {
    return Posted{what, id, "window.__big = JSON.stringify({id: " + id + ", cmd: '" + cmd + "'});", std::move(answer)};
  };
  {
    // Another program holds the text.
    e2e::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
                     {"DISPLAY=" + app->display()});
    ASSERT_EQ(app->wait_value("return 1;", [&](const nlohmann::json&) {
      return app->x("xclip -selection clipboard -o | head -c 1") == "x";
    }, 20s), 1);
    expect_window_free(*app, paste("Ctrl+V, another program's text", "4100000011", "stageClipboard",
                                   "entry of " + std::to_string(text.size())));
    expect_window_free(*app, paste("the paste button, another program's text", "4100000012", "readClipboardText",
                                   "text of " + units));
    owner.kill(SIGTERM);
    owner.wait_exit(5s);
  }
  // The window's own copy.
  ASSERT_EQ(app->value("window.ipc.postMessage(JSON.stringify({id: 4100000013, cmd: 'copyText', payload: {text: " +
                       std::string(kBigTextScript) + "}})); return true;"), true);
  ASSERT_EQ(app->wait_value("return window.__answers['4100000013'] || null;",
                            [](const nlohmann::json& v) { return !v.is_null(); }, 60s), "ok");
  expect_window_free(*app, paste("Ctrl+V, the window's own text", "4100000014", "stageClipboard",
                                 "entry of " + std::to_string(text.size())));
  expect_window_free(*app, paste("the paste button, the window's own text", "4100000015", "readClipboardText",
                                 "text of " + units));
  // Every staged copy holds the whole text.
  int staged = 0;
  for (const auto& e : fs::directory_iterator(home_.data_home() / "Corvane" / "staged")) {
    EXPECT_TRUE(read_file(e.path()) == text) << e.path();
    ++staged;
  }
  EXPECT_GE(staged, 2);
}

// Opens the send view's text dialog; its text box then has the focus.
constexpr const char* kOpenTextDialog =
    "if (document.getElementById('text-modal').hidden)"
    "  Array.from(document.querySelectorAll('#send-body .tile')).find(function (b) {"
    "    return b.textContent.indexOf('文本') >= 0;"
    "  }).click();"
    "return document.activeElement.id;";

// The worst round trip through the page (a script it runs) while pasting
// into its text box, whatever the window's own thread does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPageFreeMs = 5000;
#else
constexpr long kPageFreeMs = 2000;
#endif

// Where a middle click lands in the text box: the start of its first line,
// in the window's coordinates (the web view fills the window).
constexpr const char* kBoxStart =
    "const box = document.getElementById('text-modal-input');"
    "const r = box.getBoundingClientRect(), cs = getComputedStyle(box);"
    "return Math.round(r.left + parseFloat(cs.paddingLeft) + 1) + ' ' +"
    "  Math.round(r.top + parseFloat(cs.paddingTop) + 5);";

// A large paste into the text dialog's box, by Ctrl+V (the clipboard) or a
// middle click (the primary selection), as the user makes it, never reaches
// the box: the shell reads the text and stages it, the dialog says what was
// added, and the page answers throughout, in the same web process. The
// staged file holds the text byte for byte. A short middle-click paste goes
// in where the click put the caret.
TEST_F(Window, PastingIntoTheTextBoxLeavesThePageFree) {
  // Online, so that the send view and its text dialog are usable.
  Online online(PAIR_STANDIN, FAKE_CLOUDFLARED);
  ASSERT_FALSE(online.env.empty()) << online.standin.transcript();
  auto app = start({{"--portable"}, online.env});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_TRUE(app->wait_online());
  const pid_t web = web_process_of(app->child().pid());
  ASSERT_NE(web, 0);
  // 8 MiB and a bit: lines of x, with an emoji pair and CJK on each.
  std::string text;
  while (text.size() < (8u << 20)) text += std::string(4093, 'x') + "\xF0\x9F\x98\x80中文\n";
  const fs::path file = home_.root() / "paste.txt";
  { std::ofstream(file, std::ios::binary) << text; }
  const std::string window = app->window_id("Corvane");
  ASSERT_FALSE(window.empty());
  // Another program holds the text in the selection.
  auto hold = [&](const char* selection, const fs::path& what) {
    auto owner = std::make_unique<e2e::Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", selection, "-i", what.string()},
        std::vector<std::string>{"DISPLAY=" + app->display()});
    const std::string first = read_file(what).substr(0, 1);
    EXPECT_EQ(app->wait_value("return 1;", [&](const nlohmann::json&) {
      return app->x(std::string("xclip -selection ") + selection + " -o | head -c 1") == first;
    }, 20s), 1);
    return owner;
  };

  struct Case {
    const char* what;
    const char* selection;
    bool middle_click;
  };
  std::size_t staged = 0;
  for (const Case& c : {Case{"Ctrl+V", "clipboard", false}, Case{"a middle click", "primary", true}}) {
    SCOPED_TRACE(c.what);
    auto owner = hold(c.selection, file);
    // A loaded machine may stall any one attempt, a page that lays the text
    // out stalls every one: up to 3 attempts, until one stays under the bound.
    std::vector<long> worst;
    nlohmann::json shown;
    for (int i = 0; i < 3 && (worst.empty() || worst.back() >= kPageFreeMs); ++i) {
      ASSERT_EQ(app->value(kOpenTextDialog), "text-modal-input");
      ASSERT_EQ(app->value("document.getElementById('text-modal-note').textContent = ''; return true;"), true);
      const std::string at = app->value(kBoxStart).get<std::string>();
      if (c.middle_click) app->x("xdotool mousemove --window " + window + " " + at);
      else app->x("xdotool mousemove 640 780 windowfocus --sync " + window);
      std::atomic<bool> done{false};
      std::atomic<long> slowest{0};
      std::thread pinger([&] {
        while (!done) {
          const auto t0 = std::chrono::steady_clock::now();
          const auto answer = app->eval("return 1;", 30s);
          const auto took = std::chrono::steady_clock::now() - t0;
          const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
          slowest = std::max(slowest.load(), answer ? ms : std::numeric_limits<long>::max());
          if (!answer) return;
        }
      });
      app->x(c.middle_click ? "xdotool click 2" : "xdotool key ctrl+v");
      shown = app->wait_value(
          "const note = document.getElementById('text-modal-note').textContent;"
          "return note.indexOf('已作为') >= 0 || note.indexOf('未能') >= 0 ? note : null;",
          [](const nlohmann::json& v) { return !v.is_null(); }, 60s);
      done = true;
      pinger.join();
      worst.push_back(slowest.load());
    }
    EXPECT_LT(worst.back(), kPageFreeMs) << "worst round trip per attempt (ms): " << testing::PrintToString(worst);
    ASSERT_TRUE(shown.is_string()) << shown;
    EXPECT_TRUE(std::regex_match(shown.get<std::string>(),
                                 std::regex("粘贴的文本较长，已作为 text_[0-9]+(-[0-9]+)?\\.txt（8\\.00 MB）加入发送队列")))
        << shown;
    EXPECT_EQ(app->value("return document.getElementById('text-modal-input').value.length;"), 0);
    staged += worst.size();
    owner->kill(SIGTERM);
    owner->wait_exit(5s);
  }
  EXPECT_EQ(web_process_of(app->child().pid()), web);
  // Each attempt's text is in the send list, and its file holds the text.
  const auto paths = app->value("return Array.from(document.querySelectorAll('.queue-row .row-name'))"
                                "  .map(function (e) { return e.title; });");
  ASSERT_TRUE(paths.is_array() && paths.size() == staged) << paths;
  for (const auto& p : paths) EXPECT_TRUE(read_file(p.get<std::string>()) == text) << p;

  // A short selection goes in at the click: the start of the first line.
  const fs::path short_file = home_.root() / "short.txt";
  { std::ofstream(short_file, std::ios::binary) << "中q\n"; }
  auto owner = hold("primary", short_file);
  ASSERT_EQ(app->value("const box = document.getElementById('text-modal-input');"
                       "box.value = 'first\\nsecond'; box.setSelectionRange(12, 12); return true;"),
            true);
  app->x("xdotool mousemove --window " + window + " " + app->value(kBoxStart).get<std::string>() + " click 2");
  EXPECT_EQ(app->wait_value("return document.getElementById('text-modal-input').value;",
                            [](const nlohmann::json& v) { return v != "first\nsecond"; }, 10s),
            "中q\nfirst\nsecond");
  owner->kill(SIGTERM);
  owner->wait_exit(5s);
}

// A message past the bound a message may gather (a text of 257 MiB to stage)
// is answered with an error, and the page's bridge goes on: a part the window
// refuses fails its call, which the page shows, and the calls after it are
// answered.
TEST_F(Window, AMessageThatCannotBeTakenIsAnsweredAndThePageGoesOn) {
  Online online(PAIR_STANDIN, FAKE_CLOUDFLARED);
  ASSERT_FALSE(online.env.empty()) << online.standin.transcript();
  auto app = start({{"--portable"}, online.env});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_TRUE(app->wait_online());
  ASSERT_TRUE(record_answers(*app));
  EXPECT_EQ(app->value("window.ipc.postMessage(JSON.stringify({id: 4100000031, cmd: 'stageText',"
                       "  payload: {text: 'x'.repeat(257 * 1048576)}}));"
                       "return true;"),
            true);
  EXPECT_EQ(app->wait_value("return window.__answers['4100000031'] || null;",
                            [](const nlohmann::json& v) { return !v.is_null(); }, 180s),
            corvane::shell::kMessageTooLongText);
  EXPECT_EQ(app->value(call("afterTheBigOne")).value("error", ""), "未知命令: afterTheBigOne");

  // The window refuses every part: the text dialog's call fails with the
  // reason, shown; then the same text goes through.
  ASSERT_EQ(app->value(kOpenTextDialog), "text-modal-input");
  EXPECT_EQ(app->value("const h = window.webkit.messageHandlers.corvaneIpc;"
                       "h.postMessage = function () { throw new Error('这一段没有送出'); };"
                       "document.getElementById('text-modal-input').value = 'hello';"
                       "document.getElementById('text-modal-add').click();"
                       "return true;"),
            true);
  EXPECT_EQ(app->wait_value("const t = document.getElementById('toast');"
                            "return t.hidden ? null : t.textContent;",
                            [](const nlohmann::json& v) { return !v.is_null(); }, 10s),
            "这一段没有送出");
  EXPECT_EQ(app->value("delete window.webkit.messageHandlers.corvaneIpc.postMessage;"
                       "document.getElementById('text-modal-add').click();"
                       "return true;"),
            true);
  EXPECT_EQ(app->wait_value("return document.querySelectorAll('.queue-row').length;",
                            [](const nlohmann::json& v) { return v == 1; }, 20s),
            1);
  // The second part of a long message refused: that message fails, what the
  // window gathered of it goes, and the next one is read afresh.
  EXPECT_EQ(app->value("const h = window.webkit.messageHandlers.corvaneIpc;"
                       "const post = h.postMessage;"
                       "let parts = 0;"
                       "h.postMessage = function (part) {"
                       "  if (++parts === 2) throw new Error('refused');"
                       "  return post.call(h, part);"
                       "};"
                       "const long = JSON.stringify({id: 4100000032, cmd: 'long', payload: {pad: 'y'.repeat(600000)}});"
                       "const failed = await window.ipc.postMessage(long).then(function () { return 'posted'; },"
                       "                                                     function (e) { return e.message; });"
                       "delete h.postMessage;"
                       "return failed;"),
            "refused");
  EXPECT_EQ(app->value(call("afterTheRefusal")).value("error", ""), "未知命令: afterTheRefusal");
  EXPECT_EQ(app->value("return window.__answers['4100000032'] || null;"), nullptr);
}

TEST_F(Window, CloseWindowFromThePageEndsWithZero) {
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  app->eval("window.ipc.postMessage(JSON.stringify({id: 7, cmd: 'closeWindow'})); return 1;");
  auto st = app->child().wait_exit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
}

TEST_F(Window, InstallThenUninstallThroughThePage) {
  // No user-dirs.dirs, but the XDG default desktop folder exists.
  fs::create_directories(home_.home() / "Desktop");

  // No arguments, run from outside the install folder: the wizard.
  auto app = start({});
  std::string id = app->window_id("Corvane 安装向导");
  ASSERT_FALSE(id.empty()) << app->child().transcript();
  Geometry g = geometry(*app, id);
  EXPECT_EQ(g.w, 520);
  EXPECT_EQ(g.h, 460);
  std::string hints = app->x("xprop -id " + id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 520 by 460"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 520 by 460"), std::string::npos) << hints;
  ASSERT_TRUE(app->wait_booted());
  EXPECT_EQ(app->value("return !document.getElementById('installer-view').hidden"), true);

  auto r = app->value(call("performInstall",
                           "{desktopShortcut: true, startMenuShortcut: true, autoStart: true, launchAfter: false}"));
  ASSERT_EQ(r.value("ok", false), true) << r;
  const fs::path dir = home_.data_home() / "Programs" / "Corvane";
  EXPECT_TRUE(fs::exists(dir / "corvane"));
  EXPECT_TRUE(fs::exists(dir / "corvane.png"));
  EXPECT_TRUE(fs::exists(home_.data_home() / "applications" / "Corvane.desktop"));
  EXPECT_TRUE(fs::exists(home_.home() / "Desktop" / "Corvane.desktop"));
  EXPECT_TRUE(fs::exists(home_.config_home() / "autostart" / "Corvane.desktop"));
  const std::string registry = read_file(home_.config_home() / "corvane-registry.json");
  EXPECT_NE(registry.find("Corvane"), std::string::npos) << registry;
  // The installed copy starts at login as it is.
  EXPECT_EQ(exec_argv(entry_value(read_file(home_.config_home() / "autostart" / "Corvane.desktop"), "Desktop Entry",
                                  "Exec")),
            std::vector<std::string>{(dir / "corvane").string()});
  // Menus file the launcher, docks group the window with it.
  const std::string launcher = read_file(home_.data_home() / "applications" / "Corvane.desktop");
  EXPECT_EQ(entry_value(launcher, "Desktop Entry", "Categories"), "Network;FileTransfer;") << launcher;
  EXPECT_EQ(entry_value(launcher, "Desktop Entry", "StartupWMClass"), wm_class(*app, id)) << launcher;
  EXPECT_EQ(read_file(home_.home() / "Desktop" / "Corvane.desktop"), launcher);
  app->eval("window.ipc.postMessage(JSON.stringify({id: 8, cmd: 'closeWindow'})); return 1;");
  auto st = app->child().wait_exit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  app.reset();

  // The launcher's "uninstall" action opens the installed copy's uninstall
  // view, which removes it all again.
  EXPECT_EQ(entry_value(launcher, "Desktop Entry", "Actions"), "uninstall;") << launcher;
  const auto action = exec_argv(entry_value(launcher, "Desktop Action uninstall", "Exec"));
  ASSERT_EQ(action, (std::vector<std::string>{(dir / "corvane").string(), "--uninstall"})) << launcher;
  auto un = std::make_unique<AppProcess>(action[0], home_, AppOptions{{action.begin() + 1, action.end()}});
  id = un->window_id("卸载 Corvane");
  ASSERT_FALSE(id.empty()) << un->child().transcript();
  g = geometry(*un, id);
  EXPECT_EQ(g.w, 470);
  EXPECT_EQ(g.h, 330);
  ASSERT_TRUE(un->wait_booted());
  EXPECT_EQ(un->value("return !document.getElementById('uninstaller-view').hidden"), true);
  r = un->value(call("performUninstall", "{removeData: true}"));
  ASSERT_EQ(r.value("ok", false), true) << r;
  EXPECT_FALSE(fs::exists(home_.data_home() / "applications" / "Corvane.desktop"));
  EXPECT_FALSE(fs::exists(home_.home() / "Desktop" / "Corvane.desktop"));
  EXPECT_FALSE(fs::exists(home_.config_home() / "autostart" / "Corvane.desktop"));
  EXPECT_FALSE(fs::exists(home_.data_home() / "Corvane"));
  EXPECT_FALSE(fs::exists(home_.config_home() / "corvane-registry.json"));
  // The uninstall view's web data lives outside everything removed while it runs.
  const fs::path wv = home_.runtime_dir() / "Corvane-uninstall-wv2";
  EXPECT_TRUE(fs::is_directory(wv));
  EXPECT_EQ(fs::status(wv).permissions() & fs::perms::all, fs::perms::owner_all);
  un->eval("window.ipc.postMessage(JSON.stringify({id: 9, cmd: 'closeWindow'})); return 1;");
  st = un->child().wait_exit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  // The program's folder goes a moment after the window has closed.
  for (int i = 0; i < 100 && (fs::exists(dir) || fs::exists(wv)); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(wv));
}

TEST_F(Window, StartAtLoginFromAPortableCopyOpensTheApp) {
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  // The settings' switch, through the page's own bridge.
  auto r = app->value(call("saveConfig", "{deviceName: 'pc', saveDir: '" + home_.root().string() +
                                             "/in', language: 'system', autoStart: true}"));
  ASSERT_EQ(r.value("ok", false), true) << r;
  EXPECT_EQ(app->stop(SIGTERM, 10s), 0);
  app.reset();

  // What the session runs at login: this copy, as the user ran it.
  const auto argv = exec_argv(
      entry_value(read_file(home_.config_home() / "autostart" / "Corvane.desktop"), "Desktop Entry", "Exec"));
  ASSERT_EQ(argv, (std::vector<std::string>{CORVANE_EXE, "--portable"}));
  auto login = start({{argv.begin() + 1, argv.end()}}, argv[0]);
  EXPECT_FALSE(login->window_id("Corvane").empty()) << login->child().transcript();
  ASSERT_TRUE(login->wait_booted());
  EXPECT_EQ(login->value("return document.body.classList.contains('setup-mode')"), false);
}

TEST_F(Window, FileChooserIsTransientForTheWindow) {
  auto app = start({{"--portable"}});
  const std::string id = app->window_id("Corvane");
  ASSERT_FALSE(id.empty()) << app->child().transcript();
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  app->eval("window.ipc.postMessage(JSON.stringify({id: 12, cmd: 'pickFiles'})); return 1;");
  const std::string dialog = app->window_id("选择要发送的文件");
  ASSERT_FALSE(dialog.empty());
  const std::string owner = app->x("xprop -id " + dialog + " WM_TRANSIENT_FOR");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(owner, m, std::regex("window id # (0x[0-9a-f]+)"))) << owner;
  EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), std::stoul(id)) << owner;
}

TEST_F(Window, ShippedProgramHasNoTestHook) {
  // Nothing of the hook is in corvane's file; the tests' build has it.
  const std::string marker = "test hook refused";
  EXPECT_EQ(read_file(SHIPPED_EXE).find(marker), std::string::npos);
  EXPECT_NE(read_file(CORVANE_EXE).find(marker), std::string::npos);
  // Started with the variable, it opens no socket.
  auto app = start({{"--portable"}}, SHIPPED_EXE);
  ASSERT_FALSE(app->window_id("Corvane").empty()) << app->child().transcript();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.root() / "hook.sock")));
  EXPECT_FALSE(app->eval("return 1;", 2s));
}

TEST_F(Window, TestHookTouchesNothingButItsOwnSocket) {
  const fs::path open_dir = home_.root() / "open";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path elsewhere = home_.root() / "elsewhere.txt";
  struct Case {
    const char* what;
    fs::path path;
    std::function<void(const fs::path&)> arrange;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"a regular file", home_.root() / "notes.txt",
       [](const fs::path& p) { std::ofstream(p) << "mine"; },
       [](const fs::path& p) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
         EXPECT_EQ(read_file(p), "mine");
       }},
      {"a link to a file", home_.root() / "link",
       [&](const fs::path& p) {
         std::ofstream(elsewhere) << "mine";
         fs::create_symlink(elsewhere, p);
       },
       [&](const fs::path& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(read_file(elsewhere), "mine");
       }},
      {"a folder others can enter", open_dir / "hook.sock", [](const fs::path&) {},
       [](const fs::path& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(c.path);
    auto app = start({{"--portable"}, {"CORVANE_TEST_HOOK=" + c.path.string()}});
    // The hook is set up before the window shows.
    ASSERT_FALSE(app->window_id("Corvane").empty()) << app->child().transcript();
    c.check(c.path);
  }
  // A socket left by an earlier run in the test's own folder is replaced.
  const fs::path stale = home_.root() / "hook.sock";
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  auto app = start({{"--portable"}});
  EXPECT_EQ(app->value("return 6 * 7;"), 42) << app->child().transcript();
}

TEST_F(Window, DraggedFilesReachThePage) {
  const fs::path a = home_.root() / "drop" / "报告 one.txt";
  const fs::path b = home_.root() / "drop" / "two.bin";
  fs::create_directories(a.parent_path());
  { std::ofstream(a) << "one"; }
  { std::ofstream(b) << "two two"; }
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_EQ(app->value("window.__seen = [];"
                       "const d = window.__onDragState, e = window.__onEngineEvent;"
                       "window.__onDragState = function (b) { window.__seen.push('drag:' + b); d(b); };"
                       "window.__onEngineEvent = function (ev) {"
                       "  if (ev.type === 'filesDropped') window.__seen.push(ev); e(ev); };"
                       "return true;"),
            true);
  e2e::Child source({DRAG_SOURCE, a.string(), b.string()}, {"DISPLAY=" + app->display(), "NO_AT_BRIDGE=1"});
  ASSERT_FALSE(app->window_id("drag-source").empty());
  app->x("xdotool mousemove 75 75 sleep 0.3 mousedown 1 sleep 0.2 mousemove 95 95 sleep 0.2 mousemove 300 300 "
         "sleep 0.2 mousemove 640 400 sleep 0.3 mousemove 650 410 sleep 0.5 mouseup 1");
  nlohmann::json seen;
  for (int i = 0; i < 100; ++i) {
    seen = app->value("return window.__seen;");
    if (seen.is_array() && !seen.empty() && seen.back().is_object()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen.is_array() && !seen.empty() && seen.back().is_object()) << seen;
  EXPECT_EQ(seen.front(), "drag:true");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "drag:false"), seen.end()) << seen;
  const auto& entries = seen.back()["entries"];
  ASSERT_EQ(entries.size(), 2u) << seen;
  EXPECT_EQ(entries[0]["name"], "报告 one.txt");
  EXPECT_EQ(entries[0]["size"], 3);
  EXPECT_EQ(entries[1]["name"], "two.bin");
  EXPECT_EQ(app->value("return location.href"), "corvane://app/index.html");
  source.kill(SIGTERM);
  source.wait_exit(5s);

  // Only an empty folder: the overlay comes and goes, no filesDropped follows.
  const fs::path empty = home_.root() / "drop" / "empty";
  fs::create_directories(empty);
  ASSERT_EQ(app->value("window.__seen = []; return true;"), true);
  e2e::Child empty_source({DRAG_SOURCE, empty.string()}, {"DISPLAY=" + app->display(), "NO_AT_BRIDGE=1"});
  ASSERT_FALSE(app->window_id("drag-source").empty());
  app->x("xdotool mousemove 75 75 sleep 0.3 mousedown 1 sleep 0.2 mousemove 95 95 sleep 0.2 mousemove 300 300 "
         "sleep 0.2 mousemove 640 400 sleep 0.3 mousemove 650 410 sleep 0.5 mouseup 1");
  for (int i = 0; i < 50; ++i) {
    seen = app->value("return window.__seen;");
    if (seen.is_array() && !seen.empty() && seen.back() == "drag:false") break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  seen = app->value("return window.__seen;");
  ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen;
  EXPECT_EQ(seen.front(), "drag:true") << seen;
  EXPECT_EQ(seen.back(), "drag:false") << seen;
  for (const auto& e : seen) EXPECT_FALSE(e.is_object()) << seen;
  EXPECT_EQ(app->value("return document.getElementById('drag-overlay').hidden"), true);
  empty_source.kill(SIGTERM);
}

}  // namespace
