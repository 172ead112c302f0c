// The whole product: two corvane processes on two "hosts" (network
// namespaces joined by a veth pair), each with its own display, session bus,
// home and data folder, and one stand-in pairing service. What is sent is
// dragged onto the first window, its code read off the first page and typed
// into the second, and the files, recvDone and the histories are checked.
// Screenshots of both windows are left in the build folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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

// Drags the paths from a little source window onto the app's window; the
// source window, to end once the drop has done its work.
std::unique_ptr<e2e::Child> drag_onto(AppProcess& app, const std::vector<fs::path>& paths) {
  std::vector<std::string> argv{DRAG_SOURCE};
  for (const auto& p : paths) argv.push_back(p.string());
  auto source = std::make_unique<e2e::Child>(argv, std::vector<std::string>{"DISPLAY=" + app.display(), "NO_AT_BRIDGE=1"});
  EXPECT_FALSE(app.window_id("drag-source").empty());
  app.x("xdotool mousemove 75 75 sleep 0.3 mousedown 1 sleep 0.2 mousemove 95 95 sleep 0.2 mousemove 300 300 "
        "sleep 0.2 mousemove 640 400 sleep 0.3 mousemove 650 410 sleep 0.5 mouseup 1");
  return source;
}

// The 8-digit code the sending page shows; "" when none came.
std::string shown_code(AppProcess& app) {
  auto code = app.wait_value(
      "const el = document.querySelector('.code-digits');"
      "return el ? el.textContent.replace(/\\D/g, '') : '';",
      [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>().size() == 8; }, 60s);
  return code.is_string() && code.get<std::string>().size() == 8 ? code.get<std::string>() : std::string();
}

// A taken warm code is shown at once and published with the share's port in
// the background. A person takes seconds to type it; a test does not. (A code
// of the send's own is published before it is shown: no PUT.)
void wait_published(const fs::path& pair_log, const std::string& code) {
  const std::string put = "PUT /pair/" + code.substr(0, 4) + " ";
  for (int i = 0; i < 500 && read_file(pair_log).find(put) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
}

// Types the code into the receive view and starts; the recorded events once
// recvDone or recvError is among them. (Lone surrogates, the page's form of
// bytes that are not UTF-8, are spelt out: the hook's reader takes none.)
nlohmann::json receive(AppProcess& app, const std::string& code) {
  EXPECT_EQ(app.value("document.querySelector('[data-tab=recv]').click();"
                      "const f = document.getElementById('recv-code');"
                      "f.value = '" + code + "';"
                      "f.dispatchEvent(new Event('input', {bubbles: true}));"
                      "await new Promise(function (r) { setTimeout(r, 100); });"
                      "document.getElementById('recv-start').click();"
                      "return true;"),
            true);
  return app.wait_value(
      "return JSON.parse(JSON.stringify(window.__events).replace(/\\\\udc/g, 'U+DC'));",
      [](const nlohmann::json& v) { return has_event(v, "recvDone") || has_event(v, "recvError"); }, 120s);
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

  // Both apps booted and online (the pairing service found, the online gate
  // gone), their pages recording events.
  void start_both(const AppOptions& a, const AppOptions& b, const fs::path& b_exe = CORVANE_EXE) {
    a_ = std::make_unique<AppProcess>(CORVANE_EXE, home_a_, a);
    host_->run([&] { b_ = std::make_unique<AppProcess>(b_exe, home_b_, b); });
    ASSERT_TRUE(a_->ok() && b_->ok());
    ASSERT_TRUE(a_->wait_booted()) << a_->child().transcript();
    ASSERT_TRUE(b_->wait_booted()) << b_->child().transcript();
    for (AppProcess* app : {a_.get(), b_.get()}) EXPECT_TRUE(app->wait_online());
    ASSERT_EQ(a_->value(kRecordEvents), true);
    ASSERT_EQ(b_->value(kRecordEvents), true);
  }

  // Drags the paths onto the first window, types the code its page shows
  // into the second, and waits for the receive to end with recvDone; the
  // second page's recorded events.
  void send_across(const std::vector<fs::path>& paths, nlohmann::json& events) {
    auto source = drag_onto(*a_, paths);
    const std::string code = shown_code(*a_);
    if (code.empty()) a_->screenshot(fs::path(SHOT_DIR) / "product-sender-no-code.png");
    ASSERT_FALSE(code.empty()) << a_->value("return JSON.stringify(window.__events)") << a_->child().transcript();
    source->kill(SIGTERM);
    wait_published(home_a_.root() / "pair.log", code);
    events = receive(*b_, code);
    ASSERT_TRUE(has_event(events, "recvDone")) << events << b_->child().transcript();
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

  ASSERT_NO_FATAL_FAILURE(start_both(options(), options()));

  // Drag the folder from a little source window onto the first app; the
  // first page shows its code, typed into the second page's receive view.
  nlohmann::json events;
  ASSERT_NO_FATAL_FAILURE(send_across({src}, events));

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
  // The second app's display is reached from its own namespace.
  host_->run([&] { b_->screenshot(fs::path(SHOT_DIR) / "product-receiver.png"); });

  // Closing both ends with 0.
  EXPECT_EQ(a_->stop(SIGTERM, 5s), 0);
  std::optional<int> st;
  host_->run([&] { st = b_->stop(SIGTERM, 5s); });
  EXPECT_EQ(st, 0);
}

// Under a file-size limit (ulimit -f) the receiving app lives: the file past
// the limit fails alone, with the text of a file system that takes no file
// that large, and the others arrive.
TEST_F(Product, AFileSizeLimitFailsOnlyTheFilePastIt) {
  const fs::path src = home_a_.root() / "limited";
  fs::create_directories(src);
  { std::ofstream(src / "big.bin"); }
  fs::resize_file(src / "big.bin", 300u << 20);
  write_random(src / "a.bin", 70000, 7);
  write_random(src / "b.txt", 10, 8);

  // The receiving app under a limit of 256 MiB, as a shell or a service
  // manager would set it.
  AppOptions limited = options();
  limited.args = {"-c", "ulimit -f 262144 && exec \"$0\" \"$@\"", CORVANE_EXE, "--portable"};
  ASSERT_NO_FATAL_FAILURE(start_both(options(), limited, "/bin/sh"));
  nlohmann::json events;
  ASSERT_NO_FATAL_FAILURE(send_across({src}, events));
  nlohmann::json done;
  for (const auto& e : events)
    if (e.value("type", "") == "recvDone") done = e;
  const fs::path dst = home_b_.home() / "Corvane" / "limited";
  EXPECT_EQ(done["failed"], nlohmann::json::array({"limited/big.bin: " + (dst / "big.bin").string() +
                                                   " 有 300.00 MB, 接收目录所在的文件系统存不下这么大的文件"}))
      << done;
  EXPECT_EQ(done["files"].size(), 2u) << done;
  for (const char* rel : {"a.bin", "b.txt"}) EXPECT_EQ(read_file(dst / rel), read_file(src / rel)) << rel;
  EXPECT_FALSE(fs::exists(dst / "big.bin"));
  // Alive and answering, and it ends as it should.
  EXPECT_EQ(b_->value("return 1;"), 1);
  std::optional<int> st;
  host_->run([&] { st = b_->stop(SIGTERM, 5s); });
  EXPECT_EQ(st, 0);
}

// Names that are not UTF-8, as old archives and other locales have them: a
// file and a folder dropped on the first window are sent; the second picks a
// save folder whose name is not UTF-8 in its dialog, receives into it, and
// shows the received files in the file manager. On the wire such a name is
// its UTF-8 reading (U+FFFD for the bytes that are not UTF-8).
TEST_F(Product, NamesThatAreNotUtf8AreSentReceivedAndShown) {
  const fs::path src = home_a_.root() / "from";
  const fs::path file = src / "bad\xff name.txt";
  const fs::path dir = src / "dir\xfe";
  write_random(file, 1000, 4);
  write_random(dir / "inner\xe9.bin", 70000, 5);
  write_random(dir / "ok.txt", 10, 6);

  // The receiver's save folder starts in `picked`, which holds the folder
  // that is not UTF-8. A stand-in xdg-open records what it is asked to show
  // (the private session bus has no file manager).
  const fs::path picked = home_b_.root() / "picked";
  const fs::path save = picked / "in\xfd";
  fs::create_directories(save);
  fs::create_directories(home_b_.data_home() / "Corvane");
  {
    std::ofstream(home_b_.data_home() / "Corvane" / "config.json")
        << R"({"deviceName":"b","saveDir":")" << picked.string() << R"(","language":"system","autoStart":false})";
  }
  const fs::path bin = home_b_.root() / "bin";
  const fs::path shown = home_b_.root() / "shown.txt";
  fs::create_directories(bin);
  { std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << shown.string() << "'\n"; }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  AppOptions b_options = options();
  b_options.env.push_back("PATH=" + bin.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
  ASSERT_NO_FATAL_FAILURE(start_both(options(), b_options));

  // The save folder, picked in the dialog: the only folder in `picked`,
  // entered by keyboard, then accepted.
  ASSERT_EQ(b_->value("document.querySelector('[data-tab=settings]').click();"
                      "document.getElementById('settings-change-dir').click(); return true;"),
            true);
  // The second app's display is reached from its own namespace.
  std::string dialog;
  host_->run([&] { dialog = b_->window_id("选择接收保存目录"); });
  ASSERT_FALSE(dialog.empty());
  host_->run([&] {
    b_->x("xdotool windowfocus --sync " + dialog + " sleep 0.5 key Down sleep 0.3 key Return sleep 0.5 key Return");
  });
  const fs::path config = home_b_.data_home() / "Corvane" / "config.json";
  for (int i = 0; i < 100 && read_file(config).find("\\udcfd") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  if (read_file(config).find("\\udcfd") == std::string::npos)
    host_->run([&] { b_->screenshot(fs::path(SHOT_DIR) / "product-pick.png"); });
  ASSERT_NE(read_file(config).find(R"("saveDir": ")" + picked.string() + R"(/in\udcfd")"), std::string::npos)
      << read_file(config);

  // Dropped on the first window, sent, received.
  nlohmann::json events;
  ASSERT_NO_FATAL_FAILURE(send_across({file, dir}, events));

  // Into the picked folder, under the names' UTF-8 readings, byte-identical.
  EXPECT_EQ(read_file(save / "bad\xEF\xBF\xBD name.txt"), read_file(file));
  EXPECT_EQ(read_file(save / "dir\xEF\xBF\xBD" / "inner\xEF\xBF\xBD.bin"), read_file(dir / "inner\xe9.bin"));
  EXPECT_EQ(read_file(save / "dir\xEF\xBF\xBD" / "ok.txt"), read_file(dir / "ok.txt"));

  // Shown: each received file's folder, and the save folder itself.
  EXPECT_EQ(b_->value("return document.querySelectorAll('#panel-recv [data-open-path]').length;"), 3);
  ASSERT_EQ(b_->value("document.querySelectorAll('#panel-recv [data-open-path]').forEach(function (b) { b.click(); });"
                      "Array.from(document.querySelectorAll('#panel-recv button'))"
                      "  .filter(function (b) { return b.textContent === '打开保存目录'; })[0].click();"
                      "return true;"),
            true);
  std::string want;
  for (const fs::path& p : {save, save / "dir\xEF\xBF\xBD", save / "dir\xEF\xBF\xBD", save}) want += p.string() + "\n";
  std::string got;
  for (int i = 0; i < 100 && got.size() < want.size(); ++i) {
    std::this_thread::sleep_for(100ms);
    got = read_file(shown);
  }
  std::vector<std::string> got_lines, want_lines;
  for (auto* pair : {&got, &want}) {
    std::istringstream in(*pair);
    auto& lines = pair == &got ? got_lines : want_lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
  }
  EXPECT_EQ(got_lines, want_lines);

  // The receiver's history keeps the folder's own bytes.
  EXPECT_NE(read_file(home_b_.data_home() / "Corvane" / "history.json").find(R"(/in\udcfd")"), std::string::npos);
}

}  // namespace
