// The whole product: two corvane processes on two "hosts" (network
// namespaces joined by a veth pair), each with its own display, session bus,
// home and data folder, and one stand-in pairing service. The folder is
// dragged onto the first window, its code read off the first page and typed
// into the second, and the files, recvDone and both histories are checked in
// the pages. Screenshots of both windows are left in the build folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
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

void write_random(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 g(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  std::ofstream(p, std::ios::binary) << s;
}

// Records the page's engine events of the given types in window.__events.
const char* kRecordEvents =
    "window.__events = [];"
    "const e = window.__onEngineEvent;"
    "window.__onEngineEvent = function (ev) {"
    "  if (['filesDropped', 'sendReady', 'recvDone', 'recvError', 'sendError', 'historyUpdated']"
    "      .indexOf(ev.type) >= 0) window.__events.push(ev);"
    "  e(ev);"
    "};"
    "return true;";

bool has_event(const nlohmann::json& events, const std::string& type) {
  if (!events.is_array()) return false;
  for (const auto& e : events)
    if (e.value("type", "") == type) return true;
  return false;
}

class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brimlock::testkit::in_fresh_netns()) << "run through tools/netns-run";
    host_ = std::make_unique<brimlock::testkit::NetnsHost>();
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->link_veth("cv0", "10.99.0.2/24", "cv1", "10.99.0.1/24"));
    ASSERT_EQ(host_->sh("ip link set lo multicast on && ip route add 224.0.0.0/4 dev cv1"), 0);
    brimlock::testkit::sh("ip route add 224.0.0.0/4 dev cv0 2>/dev/null || ip route replace 224.0.0.0/4 dev cv0");
    standin_ = std::make_unique<e2e::Child>(std::vector<std::string>{
        PAIR_STANDIN, "--listen", "10.99.0.2:0", "--request-log", (home_a_.root() / "pair.log").string()});
    auto url = standin_->wait_line("http", 20s);
    ASSERT_TRUE(url) << standin_->transcript();
    url_ = *url;
  }

  void TearDown() override {
    if (b_) host_->run([&] { b_.reset(); });
    a_.reset();
    if (standin_) standin_->kill(SIGTERM);
    standin_.reset();
  }

  AppOptions options() const {
    return AppOptions{{"--portable"},
                      {"BRIMLOCK_PAIR_URL=" + url_, "BRIMLOCK_CLOUDFLARED=" FAKE_CLOUDFLARED,
                       "FAKE_CLOUDFLARED_MODE=error"}};
  }

  std::unique_ptr<brimlock::testkit::NetnsHost> host_;
  std::unique_ptr<e2e::Child> standin_;
  std::string url_;
  AppHome home_a_, home_b_;
  std::unique_ptr<AppProcess> a_, b_;
};

TEST_F(Product, FolderDraggedOntoOneWindowArrivesThroughTheOther) {
  const fs::path src = home_a_.root() / "出发 folder";
  write_random(src / "big.bin", 5 * 1024 * 1024 + 123, 1);
  write_random(src / "子目录" / "小 文件.txt", 1000, 2);
  write_random(src / "empty-not.bin", 1, 3);

  a_ = std::make_unique<AppProcess>(CORVANE_EXE, home_a_, options());
  host_->run([&] { b_ = std::make_unique<AppProcess>(CORVANE_EXE, home_b_, options()); });
  ASSERT_TRUE(a_->ok() && b_->ok());
  ASSERT_TRUE(a_->wait_booted()) << a_->child().transcript();
  ASSERT_TRUE(b_->wait_booted()) << b_->child().transcript();
  // Both pages find the pairing service (the online gate goes away).
  for (AppProcess* app : {a_.get(), b_.get()})
    EXPECT_EQ(app->wait_value("return document.getElementById('offline-gate').hidden;",
                              [](const nlohmann::json& v) { return v == true; }, 30s),
              true);
  ASSERT_EQ(a_->value(kRecordEvents), true);
  ASSERT_EQ(b_->value(kRecordEvents), true);

  // Drag the folder from a little source window onto the first app.
  e2e::Child source({DRAG_SOURCE, src.string()}, {"DISPLAY=" + a_->display(), "NO_AT_BRIDGE=1"});
  ASSERT_FALSE(a_->window_id("drag-source").empty());
  a_->x("xdotool mousemove 75 75 sleep 0.3 mousedown 1 sleep 0.2 mousemove 95 95 sleep 0.2 mousemove 300 300 "
        "sleep 0.2 mousemove 640 400 sleep 0.3 mousemove 650 410 sleep 0.5 mouseup 1");

  // The first page shows its 8-digit code.
  auto code = a_->wait_value(
      "const el = document.querySelector('.code-digits');"
      "return el ? el.textContent.replace(/\\D/g, '') : '';",
      [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>().size() == 8; }, 60s);
  if (!code.is_string() || code.get<std::string>().size() != 8)
    a_->screenshot(fs::path(SHOT_DIR) / "product-sender-no-code.png");
  ASSERT_TRUE(code.is_string() && code.get<std::string>().size() == 8)
      << code << a_->value("return window.__events") << a_->child().transcript();
  source.kill(SIGTERM);
  // A taken warm code is shown at once and published with the share's port
  // in the background. A person takes seconds to type it; this test does not.
  // (A code of the send's own is published before it is shown: no PUT.)
  const std::string put = "PUT /pair/" + code.get<std::string>().substr(0, 4) + " ";
  for (int i = 0; i < 500 && read_file(home_a_.root() / "pair.log").find(put) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);

  // Typed into the second page's receive view.
  ASSERT_EQ(b_->value("document.querySelector('[data-tab=recv]').click();"
                      "const f = document.getElementById('recv-code');"
                      "f.value = '" + code.get<std::string>() + "';"
                      "f.dispatchEvent(new Event('input', {bubbles: true}));"
                      "await new Promise(function (r) { setTimeout(r, 100); });"
                      "document.getElementById('recv-start').click();"
                      "return true;"),
            true);
  auto events = b_->wait_value(
      "return window.__events;",
      [](const nlohmann::json& v) { return has_event(v, "recvDone") || has_event(v, "recvError"); }, 120s);
  ASSERT_TRUE(has_event(events, "recvDone")) << events << b_->child().transcript();

  // Byte-identical files in the second app's save folder.
  const fs::path dst = home_b_.home() / "Corvane" / src.filename();
  for (const char* rel : {"big.bin", "子目录/小 文件.txt", "empty-not.bin"})
    EXPECT_EQ(read_file(dst / rel), read_file(src / rel)) << rel;

  // Both history lists show the folder.
  const std::string name = src.filename().string();
  const std::string history = "document.querySelector('[data-tab=history]').click();"
                              "return document.getElementById('history-body').innerText;";
  for (AppProcess* app : {a_.get(), b_.get()}) {
    auto text = app->wait_value(
        history,
        [&](const nlohmann::json& v) {
          return v.is_string() && v.get<std::string>().find(name) != std::string::npos;
        },
        30s);
    EXPECT_NE(text.get<std::string>().find(name), std::string::npos) << text;
  }
  a_->screenshot(fs::path(SHOT_DIR) / "product-sender.png");
  b_->screenshot(fs::path(SHOT_DIR) / "product-receiver.png");

  // Closing both ends with 0.
  EXPECT_EQ(a_->stop(SIGTERM, 5s), 0);
  std::optional<int> st;
  host_->run([&] { st = b_->stop(SIGTERM, 5s); });
  EXPECT_EQ(st, 0);
}

}  // namespace
