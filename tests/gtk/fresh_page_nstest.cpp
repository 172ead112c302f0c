// The page the window loads afresh after its web process died, and page
// messages that never get their last part: the real corvane in its window
// under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "app_process.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::test::AppHome;
using corvane::test::AppOptions;
using corvane::test::AppProcess;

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
  e2e::Child standin({PAIR_STANDIN, "--listen", "127.0.0.1:0"});
  auto url = standin.wait_line("http", 20s);
  ASSERT_TRUE(url) << standin.transcript();
  auto app = start({{"--portable"},
                    {"BRIMLOCK_PAIR_URL=" + *url, "BRIMLOCK_CLOUDFLARED=" FAKE_CLOUDFLARED,
                     "FAKE_CLOUDFLARED_MODE=normal"}});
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
  standin.kill(SIGTERM);
  standin.wait_exit(5s);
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
