// The page the window loads afresh after its web process died, and page
// messages that never get their last part: the real corvane in its window
// under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::test::AppHome;
using corvane::test::AppOptions;
using corvane::test::AppProcess;
using corvane::test::Online;

namespace {

// The tunnel indicator as the page shows it: its dot's class and its text.
const char* const kTunnelPill =
    "return document.getElementById('tunnel-dot').className + '|' +"
    "       document.getElementById('tunnel-label').textContent;";
const std::string kTunnelReady = "dot ok|跨网通道就绪";

class FreshPage : public ::testing::Test {
 protected:
  std::unique_ptr<AppProcess> start(AppOptions o) {
    auto app = std::make_unique<AppProcess>(CORVANE_EXE, home_, std::move(o));
    if (!app->ok()) throw std::runtime_error("the app, its display or its bus did not start");
    return app;
  }
  AppHome home_;
};

// The web process dies while its page is halfway through a long message. The
// fresh page's first request is not joined to the old parts, so it boots; and
// it shows the tunnel as it is, although the tunnel has not changed since the
// old page was told.
TEST_F(FreshPage, BootsAfterADeathMidMessageAndShowsTheTunnelAsItIs) {
  Online online(PAIR_STANDIN, FAKE_CLOUDFLARED);
  ASSERT_FALSE(online.env.empty()) << online.standin.transcript();
  auto app = start({{"--portable"}, online.env});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_EQ(app->wait_value(kTunnelPill, [](const nlohmann::json& v) { return v == kTunnelReady; }, 30s),
            kTunnelReady)
      << app->child().transcript();

  // The first part of a message whose last part never comes.
  ASSERT_EQ(app->value("window.__old = true;"
                       "window.webkit.messageHandlers.corvaneIpc.postMessage("
                       "    '\\u0001{\"id\":4100000100,\"cmd\":\"copyText\",\"payload\":{\"text\":\"' + 'x'.repeat(1000));"
                       "return true;"),
            true);
  const pid_t web = corvane::test::web_process_of(app->child().pid());
  ASSERT_NE(web, 0) << "no web process below the app";
  ASSERT_EQ(::kill(web, SIGKILL), 0);

  EXPECT_EQ(app->wait_value("return window.__old === undefined && !document.getElementById('app-shell').hidden;",
                            [](const nlohmann::json& v) { return v == true; }, 30s),
            true)
      << "the fresh page did not boot\n"
      << app->child().transcript();
  EXPECT_EQ(app->wait_value(kTunnelPill, [](const nlohmann::json& v) { return v == kTunnelReady; }, 10s),
            kTunnelReady);
}

// Calls a command through the page's own bridge; the answer.
std::string call(const std::string& cmd, const std::string& payload) {
  return "return await new Promise(function (resolve) {"
         "  const id = 4100000000 + Math.floor(Math.random() * 1000000);"
         "  const prev = window.__onRpcResult;"
         "  window.__onRpcResult = function (r) {"
         "    if (r && r.id === id) { window.__onRpcResult = prev; resolve(r); } else if (prev) prev(r);"
         "  };"
         "  window.ipc.postMessage(JSON.stringify({id: id, cmd: '" + cmd + "', payload: " + payload + "}));"
         "});";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What was staged for a page whose web process died goes when the fresh page
// starts: the text its send list held (on offer with a code, so a send was
// serving it), a text from the text dialog and one from the clipboard.
// Nothing refers to them any more: the fresh page's list is empty, and the
// old page's send ended with it. A file another window staged stays.
TEST_F(FreshPage, RemovesWhatWasStagedForTheDeadPage) {
  Online online(PAIR_STANDIN, FAKE_CLOUDFLARED);
  ASSERT_FALSE(online.env.empty()) << online.standin.transcript();
  auto app = start({{"--portable"}, online.env});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  ASSERT_TRUE(app->wait_online());
  const fs::path staged = home_.data_home() / "Corvane" / "staged";
  fs::create_directories(staged);
  { std::ofstream(staged / "text_1.txt") << "another window's text"; }

  // Queued through the text dialog, and offered with its code.
  ASSERT_EQ(app->value("Array.from(document.querySelectorAll('#send-body .tile')).find(function (b) {"
                       "  return b.textContent.indexOf('文本') >= 0;"
                       "}).click();"
                       "document.getElementById('text-modal-input').value = 'queued';"
                       "document.getElementById('text-modal-add').click();"
                       "return true;"),
            true);
  const auto code = app->wait_value(
      "const el = document.querySelector('.code-digits');"
      "return el ? el.textContent.replace(/\\D/g, '') : '';",
      [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>().size() == 8; }, 30s);
  ASSERT_TRUE(code.is_string() && code.get<std::string>().size() == 8) << code << app->child().transcript();
  // Staged and not queued: a text, and the clipboard's text.
  EXPECT_EQ(app->value(call("stageText", "{text: 'only staged'}")).value("ok", false), true);
  const fs::path clip = home_.root() / "clip.txt";
  { std::ofstream(clip) << "from the clipboard"; }
  e2e::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", clip.string()}, {"DISPLAY=" + app->display()});
  EXPECT_EQ(app->wait_value(call("stageClipboard", "{}"),
                            [](const nlohmann::json& v) { return v.value("ok", false); }, 20s)
                .value("ok", false),
            true);
  ASSERT_EQ(names_in(staged).size(), 4u) << testing::PrintToString(names_in(staged));

  const pid_t web = corvane::test::web_process_of(app->child().pid());
  ASSERT_NE(web, 0) << "no web process below the app";
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  ASSERT_EQ(app->wait_value("return !document.getElementById('app-shell').hidden &&"
                            "  document.querySelectorAll('.queue-row').length === 0;",
                            [](const nlohmann::json& v) { return v == true; }, 30s),
            true)
      << app->child().transcript();
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"text_1.txt"});
  owner.kill(SIGTERM);
  owner.wait_exit(5s);
}

// A page that posts far more than one message may hold, without its last
// part: the window keeps none of it once past the limit (it would keep it all
// till the last part), and answers again once the message has ended. What
// WebKit holds while the parts are in flight comes and goes with the page's
// pace; what is left once they are read is the window's own.
TEST_F(FreshPage, UnfinishedPartsPastTheLimitAreNotKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the resident size of a sanitizer build says nothing about the program";
#endif
  constexpr int kPostedMib = 768;
  constexpr long kKeptMib = 400;
  auto app = start({{"--portable"}});
  ASSERT_TRUE(app->wait_booted()) << app->child().transcript();
  const pid_t pid = app->child().pid();
  const long before = static_cast<long>(brimlock::testkit::proc_status_kib(pid, "VmRSS"));
  ASSERT_GT(before, 0);

  // Posted in one run of script, whose answer comes after every part it sent.
  EXPECT_EQ(app->value("const h = window.webkit.messageHandlers.corvaneIpc;"
                       "const part = '\\u0001' + 'x'.repeat(1 << 20);"
                       "for (let i = 0; i < " + std::to_string(kPostedMib) + "; i++) h.postMessage(part);"
                       "return true;"),
            true);
  const long after = static_cast<long>(brimlock::testkit::proc_status_kib(pid, "VmRSS"));
  EXPECT_LT(after - before, kKeptMib * 1024) << "before " << before << " KiB, after " << after << " KiB";

  EXPECT_EQ(app->value("return await new Promise(function (resolve) {"
                       "  window.__onRpcResult = function (r) { if (r && r.id === 4100000200) resolve(r.error); };"
                       "  window.webkit.messageHandlers.corvaneIpc.postMessage('the last part');"
                       "  window.ipc.postMessage(JSON.stringify({id: 4100000200, cmd: 'afterTheFlood'}));"
                       "});"),
            "未知命令: afterTheFlood");
}

}  // namespace
