// The real corvane in its window, driven by key presses alone (xdotool):
// Ctrl+V starts a send of a text, Tab and Enter copy its code, the code is
// typed into the receive tab of the same window and received from the send
// there, 停止发送 and 取消接收 keep the focus through 3 s of progress and act
// on Enter and Space, Esc cancels a receive, Enter saves a new device name,
// a tab the arrow keys reach shows the focus ring, and Tab goes round the
// page.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_process.hpp"
#include "netns_host.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::test::AppHome;
using corvane::test::AppOptions;
using corvane::test::AppProcess;
using brimlock::testkit::read_file;

namespace {

// The focused element: "#id", or tag and text.
const char* kFocused =
    "const a = document.activeElement;"
    "if (!a || a === document.body) return 'body';"
    "return a.id ? '#' + a.id : a.tagName.toLowerCase() + ':' + a.textContent.trim();";

// How the focused element's outline is drawn.
const char* kOutline =
    "const cs = getComputedStyle(document.activeElement);"
    "return cs.outlineStyle + ' ' + cs.outlineWidth + ' ' + cs.outlineColor;";

// The receive card's progress has moved past 0.
const char* kRecvMoving =
    "const b = document.querySelector('#recv-body [role=progressbar]');"
    "return !!b && Number(b.getAttribute('aria-valuenow')) > 0;";

std::string js_string(const std::string& s) { return nlohmann::json(s).dump(); }

class Keys {
 public:
  explicit Keys(AppProcess& app) : app_(app) {}

  void press(const std::string& keys) {
    app_.x("xdotool key --delay 80 " + keys);
    std::this_thread::sleep_for(150ms);
  }
  void type(const std::string& text) {
    app_.x("xdotool type --delay 80 " + text);
    std::this_thread::sleep_for(150ms);
  }
  std::string focused() {
    auto v = app_.value(kFocused);
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool focus_matches(const std::string& selector) {
    return app_.value("const a = document.activeElement; return !!a && a.matches(" + js_string(selector) + ");") ==
           true;
  }
  // Presses key until the focused element matches selector.
  bool press_until(const std::string& key, const std::string& selector, int max = 30) {
    for (int i = 0; i < max; ++i) {
      if (focus_matches(selector)) return true;
      press(key);
    }
    return focus_matches(selector);
  }
  // From anywhere in the shell to the tab list, then to the tab and open it.
  bool open_tab(const std::string& tab) {
    if (!press_until("shift+Tab", "[role=tab]")) return false;
    press("Home");
    if (!press_until("Down", "#tab-" + tab, 4)) return false;
    press("Return");
    return app_.value("return !document.getElementById('panel-" + tab + "').hidden;") == true;
  }

 private:
  AppProcess& app_;
};

// The value a progress bar inside container tells screen readers.
std::string progress_text(AppProcess& app, const std::string& container) {
  auto v = app.value("const b = document.querySelector('" + container +
                     " .transfer-card > [role=progressbar]'); return b ? b.getAttribute('aria-valuetext') : '';");
  return v.is_string() ? v.get<std::string>() : "";
}

// Marks the focused element, waits 3 s of progress events, and tells whether
// the same element still has the focus while the progress moved on.
::testing::AssertionResult keeps_focus_for_3s(AppProcess& app, Keys& keys, const std::string& container) {
  app.value("document.activeElement.__kept = true; return true;");
  const std::string before = progress_text(app, container);
  std::this_thread::sleep_for(3s);
  const std::string after = progress_text(app, container);
  if (app.value("return document.activeElement.__kept === true;") != true)
    return ::testing::AssertionFailure() << "the focus moved to " << keys.focused();
  if (before == after) return ::testing::AssertionFailure() << "no progress in 3 s: " << after;
  return ::testing::AssertionSuccess() << before << " -> " << after;
}

TEST(Keyboard, SendCopyReceiveCancelStopAndASettingByKeys) {
  ASSERT_TRUE(brimlock::testkit::in_fresh_netns()) << "run through tools/netns-run";
  // A LAN address to publish, and a slow loopback that the transfer from the
  // window to itself crosses, so that it runs long enough.
  ASSERT_EQ(brimlock::testkit::sh("ip link add kb0 type veth peer name kb1 && ip addr add 10.99.7.2/24 dev kb0 && "
                                  "ip link set kb0 up && ip link set kb1 up"),
            0);
  ASSERT_EQ(brimlock::testkit::sh("ip link set lo mtu 1500 && tc qdisc add dev lo root tbf rate 1500kbit burst 16kb "
                                  "latency 5s"),
            0);

  AppHome home;
  const fs::path pair_log = home.root() / "pair.log";
  e2e::Child standin({PAIR_STANDIN, "--listen", "127.0.0.1:0", "--request-log", pair_log.string()});
  auto url = standin.wait_line("http", 20s);
  ASSERT_TRUE(url) << standin.transcript();
  AppProcess app(CORVANE_EXE, home,
                 AppOptions{{"--portable"},
                            {"BRIMLOCK_PAIR_URL=" + *url, "BRIMLOCK_CLOUDFLARED=" FAKE_CLOUDFLARED,
                             "FAKE_CLOUDFLARED_MODE=error"}});
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.wait_booted()) << app.child().transcript();
  ASSERT_TRUE(app.wait_online());
  const std::string id = app.window_id("Corvane");
  ASSERT_FALSE(id.empty());
  app.x("xdotool mousemove 640 780 windowfocus --sync " + id);
  Keys keys(app);

  // A 6 MB text on the clipboard; Ctrl+V queues it and a code comes up.
  const fs::path text = home.root() / "text.txt";
  {
    std::ofstream out(text);
    for (int i = 0; i < 96 * 1024; ++i) out << "corvane keyboard walkthrough 0123456789 abcdefghijklmnopqrstu\n";
  }
  e2e::Child clip({"xclip", "-selection", "clipboard", "-quiet", "-i", text.string()}, {"DISPLAY=" + app.display()});
  std::this_thread::sleep_for(300ms);
  keys.press("ctrl+v");
  auto code = app.wait_value(
      "const el = document.querySelector('.code-digits'); return el ? el.textContent.replace(/\\D/g, '') : '';",
      [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>().size() == 8; }, 60s);
  ASSERT_TRUE(code.is_string() && code.get<std::string>().size() == 8) << code << app.child().transcript();
  const std::string digits = code.get<std::string>();
  // A warm code is shown at once and published with the share's address in
  // the background; wait for that before the code is used.
  const std::string put = "PUT /pair/" + digits.substr(0, 4) + " ";
  for (int i = 0; i < 300 && read_file(pair_log).find(put) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);

  // Tab to the code bar; Enter copies the code.
  ASSERT_TRUE(keys.press_until("Tab", ".codebar.ready")) << keys.focused();
  keys.press("Return");
  EXPECT_EQ(app.wait_value("return document.getElementById('toast').textContent;",
                           [](const nlohmann::json& v) { return v.is_string() && !v.get<std::string>().empty(); }, 10s),
            "已复制取件码 " + digits.substr(0, 4) + " " + digits.substr(4));
  EXPECT_EQ(app.x("xclip -selection clipboard -o"), digits);

  // The receive tab: the field has the focus; the code typed, Enter starts.
  ASSERT_TRUE(keys.open_tab("recv")) << keys.focused();
  ASSERT_EQ(app.wait_value(kFocused, [](const nlohmann::json& v) { return v == "#recv-code"; }, 5s), "#recv-code");
  keys.type(digits);
  keys.press("Return");
  // Both sides under way: the send has its receiver, the receive its bytes.
  const auto running = [](const nlohmann::json& v) { return v == true; };
  ASSERT_EQ(app.wait_value(std::string("if (!document.getElementById('send-title')) return false;") + kRecvMoving,
                           running, 60s),
            true)
      << app.value("return document.body.innerText;");

  // 停止发送 keeps the focus through 3 s of progress.
  ASSERT_TRUE(keys.open_tab("send")) << keys.focused();
  ASSERT_TRUE(keys.press_until("Tab", "#send-body button.danger")) << keys.focused();
  EXPECT_EQ(keys.focused(), "button:停止发送");
  EXPECT_TRUE(keeps_focus_for_3s(app, keys, "#send-body"));

  // So does 取消接收; Space cancels and the focus goes back to the field.
  ASSERT_TRUE(keys.open_tab("recv")) << keys.focused();
  ASSERT_TRUE(keys.press_until("Tab", "#recv-body button.danger")) << keys.focused();
  EXPECT_EQ(keys.focused(), "button:取消接收");
  EXPECT_TRUE(keeps_focus_for_3s(app, keys, "#recv-body"));
  keys.press("space");
  EXPECT_EQ(app.wait_value(kFocused, [](const nlohmann::json& v) { return v == "#recv-code"; }, 10s), "#recv-code");
  EXPECT_EQ(app.value("return document.getElementById('recv-code').value;"), digits.substr(0, 4) + " " + digits.substr(4));

  // Enter takes the receive up again; Esc, which the notice of a stalled
  // receive names, cancels it as 取消接收 does.
  keys.press("Return");
  ASSERT_EQ(app.wait_value(kRecvMoving, running, 60s), true) << app.value("return document.body.innerText;");
  keys.press("Escape");
  EXPECT_EQ(app.wait_value(kFocused, [](const nlohmann::json& v) { return v == "#recv-code"; }, 10s), "#recv-code")
      << app.value("return document.body.innerText;");

  // Enter on 停止发送 ends the send: the queue and a new code come back.
  ASSERT_TRUE(keys.open_tab("send")) << keys.focused();
  ASSERT_TRUE(keys.press_until("Tab", "#send-body button.danger")) << keys.focused();
  keys.press("Return");
  EXPECT_EQ(app.wait_value("return !document.querySelector('#send-body .transfer-card') && "
                           "!!document.querySelector('#send-body .queue-card');",
                           running, 10s),
            true);
  EXPECT_NE(keys.focused(), "body");

  // Settings: a new device name, saved by Enter in its field.
  ASSERT_TRUE(keys.open_tab("settings")) << keys.focused();
  ASSERT_TRUE(keys.press_until("Tab", "#device-name")) << keys.focused();
  keys.press("ctrl+a");
  keys.type("KeysPC");
  keys.press("Return");
  EXPECT_EQ(app.wait_value("return document.getElementById('toast').textContent;",
                           [](const nlohmann::json& v) { return v == "设备名称已保存"; }, 10s),
            "设备名称已保存");
  const fs::path config = home.data_home() / "Corvane" / "config.json";
  EXPECT_NE(read_file(config).find("\"deviceName\": \"KeysPC\""), std::string::npos) << read_file(config);

  // A tab the arrow keys reach shows the ring the open tab shows.
  ASSERT_TRUE(keys.press_until("shift+Tab", "[role=tab]")) << keys.focused();
  EXPECT_EQ(keys.focused(), "#tab-settings");
  const nlohmann::json ring = app.value(kOutline);
  ASSERT_TRUE(ring.is_string() && ring.get<std::string>().rfind("solid 2px ", 0) == 0) << ring;
  keys.press("Home");
  EXPECT_EQ(keys.focused(), "#tab-send");
  EXPECT_EQ(app.value(kOutline), ring);

  // From the open tab Shift+Tab goes round to the last control and Tab comes
  // back, with no stop on the document between.
  keys.press("End");
  keys.press("shift+Tab");
  EXPECT_EQ(keys.focused(), "#settings-install");
  keys.press("Tab");
  EXPECT_EQ(keys.focused(), "#tab-settings");

  EXPECT_EQ(app.stop(SIGTERM, 10s), 0);
  standin.kill(SIGTERM);
}

}  // namespace
