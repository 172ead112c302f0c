/*
 * Tests drive command dispatch against two recording fakes, an engine and a desktop, and check
 * each command's answer, the engine and desktop calls it made, and the messages posted to the UI
 * queue. Every fake call appends one text line under a mutex, and take() drains those lines, so
 * each check sees only the calls since the last take. The Dispatch fixture builds an RpcContext
 * per AppMode and passes the engine only in run mode. Most tests call handle_rpc directly. Later
 * ones go through rpc_worker and IpcMessages to check that answers are posted before sessions
 * launch and how concurrent requests are answered.
 */
#include "shell/dispatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "brimlock/host.hpp"
#include "brimlock/utf8.hpp"
#include "config.hpp"
#include "history.hpp"
#include "install.hpp"
#include "sandbox.hpp"
#include "shell/bridge.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
namespace json = brimlock::json;
using test::write_text;
using Json = nlohmann::json;

// Records every engine command as one line of text.
class FakeEngine : public engine::Engine {
 public:
  // Each path is bracketed so empty strings and spaces stay visible; paths {"x","y"} record
  // "start_send [x] [y]". session() then assigns the next id.
  engine::PendingSession start_send(std::vector<std::string> paths) override {
    std::string line = "start_send";
    for (auto& p : paths) line += " [" + p + "]";
    return session(line);
  }
  // A missing id is recorded as "*", so stop_send(nullopt) records "stop_send *".
  void stop_send(std::optional<std::int64_t> id) override { record("stop_send " + id_text(id)); }
  void refresh_send_code(std::int64_t id) override { record("refresh_send_code " + std::to_string(id)); }
  engine::PendingSession start_recv(std::string code, fs::path dir) override {
    return session("start_recv [" + code + "] [" + dir.string() + "]");
  }
  void cancel_recv(std::optional<std::int64_t> id) override { record("cancel_recv " + id_text(id)); }
  // The recorded line shows whether force was set, so a table row can tell which value the
  // dispatcher passed.
  void warm_pair(bool force) override { record(force ? "warm_pair forced" : "warm_pair"); }
  void retry_tunnel() override { record("retry_tunnel"); }
  void check_online() override { record("check_online"); }
  void bootstrap_online() override { record("bootstrap_online"); }
  void emit(const engine::EngineEvent&) override { record("emit"); }
  void shutdown() override { record("shutdown"); }
  // Reports success at once without waiting.
  bool settle(std::chrono::milliseconds) override { return true; }

  // Swaps the list out under the lock, so a launch callback recording from another thread is never
  // lost or half-read.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  // Runs when a session is launched (after the answer was posted).
  std::function<void(std::int64_t)> on_launch;

 private:
  static std::string id_text(std::optional<std::int64_t> id) { return id ? std::to_string(*id) : "*"; }
  // The id is taken under the lock and the line is recorded after the lock is released, because
  // record() locks the same non-recursive mutex. The returned session records "launch <id>" and
  // calls on_launch only when launch() is called on it. The first start call therefore yields id 1
  // and two lines, the start line and later "launch 1".
  engine::PendingSession session(const std::string& line) {
    std::int64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    record(line);
    // The callback captures this, so the fake must outlive every pending session it hands out.
    return engine::PendingSession(id, [this, id] {
      record("launch " + std::to_string(id));
      if (on_launch) on_launch(id);
    });
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  // Ids restart at 1 for each new FakeEngine; the table test replaces eng per mode for this
  // reason.
  std::int64_t next_id_ = 1;
};

// Records each desktop call, then answers from the public fields below, which the tests set to
// choose results and errors.
class FakeDesktop : public Desktop {
 public:
  brimlock::Status copy_text(const std::string& text) override {
    record("copy_text [" + text + "]");
    // The call is recorded before the error is returned, so a failing copy still shows up in
    // take().
    if (clipboard_error) return brimlock::Error(*clipboard_error);
    return {};
  }
  std::string read_clipboard_text() override {
    record("read_clipboard_text");
    return clipboard;
  }
  std::string read_primary_text() override {
    record("read_primary_text");
    return primary;
  }
  brimlock::Result<SendEntry> stage_clipboard() override {
    record("stage_clipboard");
    // With nothing staged, this fixed error is the answer the stageClipboard test expects.
    if (!staged) return brimlock::Error("剪贴板里没有文本或图片");
    return *staged;
  }
  std::vector<fs::path> pick_files() override {
    record("pick_files");
    // Runs after the call is recorded and before the files are returned, so a test can hold a
    // request inside the dialog.
    if (gate) gate();
    return files;
  }
  std::vector<fs::path> pick_folders() override {
    record("pick_folders");
    return folders;
  }
  std::optional<fs::path> pick_save_dir(const std::string& title, const std::optional<fs::path>& start) override {
    // "-" marks a call with no start folder, which is how tests see that a missing saved folder
    // was not offered.
    record("pick_save_dir [" + title + "] [" + (start ? start->string() : "-") + "]");
    return save_dir;
  }
  void open_in_explorer(const fs::path& path) override { record("open_in_explorer [" + path.string() + "]"); }
  brimlock::Status launch_portable() override {
    record("launch_portable");
    // The expected answer is the context, then ": ", then the message.
    if (launch_error) return brimlock::Error(*launch_error).context("启动便携模式失败");
    return {};
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  std::optional<std::string> clipboard_error;
  std::string clipboard = "剪贴板 text";
  std::string primary = "selected text";
  std::optional<SendEntry> staged;
  std::vector<fs::path> files, folders;
  std::optional<fs::path> save_dir;
  std::optional<std::string> launch_error;
  // Left empty, pick_files returns at once.
  std::function<void()> gate;

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Empty text stands for "no payload" and gives a default Value. Text that fails to parse is
// flagged as a test failure and also becomes a default Value, so the dispatch still runs.
json::Value payload_of(const std::string& text) {
  if (text.empty()) return json::Value{};
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value{};
}

// "error: <text>" or the answer's data as compact JSON.
std::string outcome_text(const RpcOutcome& o) {
  // A failed data result becomes "error: " plus its message; this is the form the table's want
  // strings use.
  if (!o.data) return "error: " + o.data.error().message();
  return o.data->dump();
}

// Builds {key: value}, matching answers such as {"config":…} and {"items":…}.
Json wrapped(const char* key, Json value) {
  Json j = Json::object();
  j[key] = std::move(value);
  return j;
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    // The sandbox's user directories are written before any test writes config or history files.
    box.write_user_dirs();
    desktop = std::make_shared<FakeDesktop>();
    ui = std::make_shared<UiQueue>();
  }
  RpcContext context(AppMode mode) {
    RpcContext ctx;
    ctx.mode = mode;
    // Install and uninstall contexts get no engine, which is why startSend and startRecv answer
    // the want_other errors there.
    if (mode == AppMode::Run) ctx.engine = eng;
    ctx.ui = ui;
    ctx.desktop = desktop;
    ctx.settings = settings;
    return ctx;
  }
  // Parses the payload and dispatches directly, bypassing the worker and UI queue, so a pending
  // session comes back unlaunched in the outcome.
  RpcOutcome call(AppMode mode, const std::string& cmd, const std::string& payload = "") {
    return handle_rpc(cmd, payload_of(payload), context(mode));
  }

  test::Sandbox box;
  std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<UiQueue> ui;
  std::shared_ptr<PageSettings> settings = std::make_shared<PageSettings>();
};

// One table case, checked in all three modes.
struct Row {
  std::string cmd;
  std::string payload;  // "" for none
  std::string want;     // data as JSON or "error: …", in run mode
  std::vector<std::string> engine;       // engine calls in run mode
  // nullopt means the other modes expect want as well.
  std::optional<std::string> want_other;  // install and uninstall modes, when different
  // Defaulted so rows with four or five fields still aggregate-initialise.
  std::vector<std::string> desktop = {};  // desktop calls (every mode)
};

TEST_F(Dispatch, CommandTableInEveryMode) {
  const std::string ok = R"({"ok":true})";
  fs::path a = box.root() / "pick" / "a.txt";
  write_text(a, "abc");
  fs::create_directories(box.root() / "pick" / "empty");
  // Of the three picked paths, only the existing file appears in the expected pickFiles answer;
  // the missing path and the empty folder yield no entries.
  desktop->files = {a, box.root() / "pick" / "missing", box.root() / "pick" / "empty"};
  // The path doubles as the id, and size 3 is the byte count of "abc".
  const std::string a_entry = R"({"fileCount":1,"id":")" + a.string() + R"(","isDir":false,"kind":"text","name":"a.txt","path":")" +
                              a.string() + R"(","size":3})";
  // Both the id and the path are the same string, matching the expected stageClipboard answer.
  desktop->staged = SendEntry{"/s/clipboard_1.png", "/s/clipboard_1.png", "clipboard_1.png", false, 1, 42, "image"};
  // Blank receive folders fall back to this saveDir. /cfg/in is never created, so pickSaveDir
  // opens with no start folder ("-").
  write_text(config_path(), R"({"deviceName":"d","saveDir":"/cfg/in","language":"system","autoStart":false})");
  const std::string saved_dir = "/cfg/in";
  const std::string cfg_reply = R"({"config":{"autoStart":false,"deviceName":"d","language":"system","saveDir":"/cfg/in"}})";
  // Snapshot of the loaded settings, compared at the end. The saveConfig row fails and every
  // pickSaveDir is cancelled (save_dir unset), so nothing may change them.
  const std::string cfg_json = Json(app_config_to_json(load_config())).dump();

  // Other edge cases fixed by the rows: 9223372036854775808 is one past the int64 maximum and
  // falls back to "*". refreshSendCode without a valid id makes no engine call, while stopSend and
  // cancelRecv fall back to "*". The selection "PRIMARY" is not matched, because the comparison is
  // case-sensitive. The error rows for saveConfig and performInstall are computed from the same
  // parsers, so their messages are not hard-coded. Run-mode session ids count 1 to 6 across
  // startSend and startRecv, because one engine serves the whole mode.
  const std::vector<Row> rows = {
      // Names are compared exactly.
      {"Bootstrap", "", "error: 未知命令: Bootstrap", {}},
      {"startsend", R"({"paths":["a"]})", "error: 未知命令: startsend", {}},
      {"", "", "error: 未知命令: ", {}},
      {"stopSend ", "", "error: 未知命令: stopSend ", {}},
      // Session ids: only a JSON integer within signed 64 bits.
      {"stopSend", "", ok, {"stop_send *"}},
      {"stopSend", "{}", ok, {"stop_send *"}},
      {"stopSend", R"({"sessionId":2})", ok, {"stop_send 2"}},
      {"stopSend", R"({"sessionId":2.0})", ok, {"stop_send *"}},
      {"stopSend", R"({"sessionId":"2"})", ok, {"stop_send *"}},
      {"stopSend", R"({"sessionId":9223372036854775808})", ok, {"stop_send *"}},
      {"stopSend", R"({"sessionId":9223372036854775807})", ok, {"stop_send 9223372036854775807"}},
      {"stopSend", R"({"sessionId":-4})", ok, {"stop_send -4"}},
      {"stopSend", R"([2])", ok, {"stop_send *"}},
      {"refreshSendCode", "", ok, {}},
      {"refreshSendCode", R"({"sessionId":3})", ok, {"refresh_send_code 3"}},
      {"refreshSendCode", R"({"sessionId":3.5})", ok, {}},
      {"cancelRecv", "", ok, {"cancel_recv *"}},
      {"cancelRecv", R"({"sessionId":7})", ok, {"cancel_recv 7"}},
      {"cancelRecv", R"({"sessionId":null})", ok, {"cancel_recv *"}},
      {"warmupPair", R"({"force":true})", ok, {"warm_pair"}},
      {"retryTunnel", "", ok, {"retry_tunnel"}},
      {"checkOnline", "", ok, {"check_online"}},
      // startSend: the strings of `paths`, in order.
      {"startSend", R"({"paths":[1,"a",null]})", R"({"sessionId":1})", {"start_send [a]", "launch 1"},
       "error: 发送引擎未初始化"},
      {"startSend", R"({"paths":["x","y"]})", R"({"sessionId":2})", {"start_send [x] [y]", "launch 2"},
       "error: 发送引擎未初始化"},
      {"startSend", R"({"paths":[1,2]})", "error: 待发送列表为空", {}, "error: 发送引擎未初始化"},
      {"startSend", R"({"paths":"a"})", "error: 待发送列表为空", {}, "error: 发送引擎未初始化"},
      {"startSend", "", "error: 待发送列表为空", {}, "error: 发送引擎未初始化"},
      // startRecv: the code unchecked; a blank folder means the configured one.
      {"startRecv", R"({"code":"12345678","saveDir":" D "})", R"({"sessionId":3})",
       {"start_recv [12345678] [ D ]", "launch 3"}, "error: 接收引擎未初始化"},
      {"startRecv", R"({"code":"1","saveDir":" \t"})", R"({"sessionId":4})",
       {"start_recv [1] [" + saved_dir + "]", "launch 4"}, "error: 接收引擎未初始化"},
      {"startRecv", R"({"code":"1","saveDir":"\u3000"})", R"({"sessionId":5})",
       {"start_recv [1] [" + saved_dir + "]", "launch 5"}, "error: 接收引擎未初始化"},
      {"startRecv", R"({"code":5,"saveDir":7})", R"({"sessionId":6})",
       {"start_recv [] [" + saved_dir + "]", "launch 6"}, "error: 接收引擎未初始化"},
      // Desktop services.
      {"copyText", R"({"text":"你好 "})", ok, {}, std::nullopt, {"copy_text [你好 ]"}},
      {"copyText", R"({"text":5})", ok, {}, std::nullopt, {"copy_text []"}},
      {"readClipboardText", "", R"({"text":"剪贴板 text"})", {}, std::nullopt, {"read_clipboard_text"}},
      {"readClipboardText", R"({"selection":"primary"})", R"({"text":"selected text"})", {}, std::nullopt,
       {"read_primary_text"}},
      {"readClipboardText", R"({"selection":"PRIMARY"})", R"({"text":"剪贴板 text"})", {}, std::nullopt,
       {"read_clipboard_text"}},
      {"stageClipboard", "",
       R"({"entry":{"fileCount":1,"id":"/s/clipboard_1.png","isDir":false,"kind":"image","name":"clipboard_1.png","path":"/s/clipboard_1.png","size":42}})",
       {}, std::nullopt, {"stage_clipboard"}},
      {"pickFiles", "", R"({"entries":[)" + a_entry + "]}", {}, std::nullopt, {"pick_files"}},
      {"pickFolder", "", R"({"entries":[]})", {}, std::nullopt, {"pick_folders"}},
      {"openInExplorer", R"({"path":""})", ok, {}},
      {"openInExplorer", "", ok, {}},
      {"openInExplorer", R"({"path":"/x/y z"})", ok, {}, std::nullopt, {"open_in_explorer [/x/y z]"}},
      {"clearHistory", "", R"({"items":[]})", {}},
      {"saveConfig", R"("x")", "error: " + app_config_from_json(payload_of(R"("x")")).error().message(), {}},
      {"performInstall", R"([true])", "error: " + install_options_from_json(payload_of("[true]")).error().message(), {}},
      {"performInstall", R"({"launchAfter":"no"})",
       "error: " + install_options_from_json(payload_of(R"({"launchAfter":"no"})")).error().message(), {}},
      {"pickSaveDir", "", cfg_reply, {}, std::nullopt, {"pick_save_dir [选择接收保存目录] [-]"}},
      {"performUninstall", R"({"removeData":false})", ok, {}},
      {"launchPortable", "", ok, {}, std::nullopt, {"launch_portable"}},
      {"closeWindow", "", ok, {}},
  };

  // A fresh engine per mode restarts ids at 1, while desktop and ui are shared across modes and
  // drained as they go.
  for (AppMode mode : {AppMode::Run, AppMode::Install, AppMode::Uninstall}) {
    eng = std::make_shared<FakeEngine>();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode_name(mode)) + " " + row.cmd + " " + row.payload);
      // Pending sessions are launched by hand, since handle_rpc only returns them.
      RpcOutcome o = call(mode, row.cmd, row.payload);
      // The session starts once the caller is done with the answer.
      if (o.pending) o.pending->launch();
      // Outside run mode, the row's want_other applies when it is set.
      const std::string want = mode == AppMode::Run ? row.want : row.want_other.value_or(row.want);
      EXPECT_EQ(outcome_text(o), want);
      // Only run-mode contexts hold eng, so the other modes must leave it untouched.
      EXPECT_EQ(eng->take(), mode == AppMode::Run ? row.engine : std::vector<std::string>{});
      EXPECT_EQ(desktop->take(), row.desktop);
    }
    // launchPortable and closeWindow posted one Close each, nothing else was posted.
    auto posted = ui->take_all();
    // Drained per mode, so each mode must post exactly the two Close messages from its
    // launchPortable and closeWindow rows.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Close>(posted[0]));
    EXPECT_TRUE(std::holds_alternative<Close>(posted[1]));
  }
  // Nothing on disk changed the settings.
  EXPECT_EQ(Json(app_config_to_json(load_config())).dump(), cfg_json);
}

TEST_F(Dispatch, BootstrapPerMode) {
  // The stored device name has surrounding spaces. The config in the answer keeps them, while the
  // device name override gets the trimmed name.
  write_text(config_path(), R"({"deviceName":"  书房 ","saveDir":"/srv/in","language":"zh-CN","autoStart":false})");
  append_history("send", 2, 10, "a.txt 等 2 项", std::nullopt, "done");
  for (AppMode mode : {AppMode::Run, AppMode::Install, AppMode::Uninstall}) {
    SCOPED_TRACE(std::string(mode_name(mode)));
    // The payload is ignored; bootstrap answers the same without it.
    RpcOutcome o = call(mode, "bootstrap", R"({"ignored":1})");
    ASSERT_TRUE(o.data.ok());
    const Json& d = *o.data;
    EXPECT_EQ(d["mode"], std::string(mode_name(mode)));
    EXPECT_EQ(d["version"], "0.2.7");
    EXPECT_EQ(d["config"].dump(), R"({"autoStart":false,"deviceName":"  书房 ","language":"zh-CN","saveDir":"/srv/in"})");
    EXPECT_EQ(d["history"].dump(), Json(history_to_json(load_history())).dump());
    EXPECT_EQ(d["history"].size(), 1u);
    EXPECT_EQ(d["installInfo"].dump(), Json(install_info_to_json(install_info())).dump());
    // Sorted keys throughout the answer.
    EXPECT_EQ(o.data->dump().substr(0, 10), R"({"config":)");
    EXPECT_EQ(brimlock::host::device_name_override(), "书房");
  }
  // Every bootstrap in run mode starts a new online check; the others none.
  EXPECT_EQ(eng->take(), std::vector<std::string>{"bootstrap_online"});
  (void)call(AppMode::Run, "bootstrap");
  (void)call(AppMode::Run, "bootstrap");
  // Two more run-mode bootstraps make two more online checks; none are deduplicated.
  EXPECT_EQ(eng->take(), (std::vector<std::string>{"bootstrap_online", "bootstrap_online"}));
}

TEST_F(Dispatch, CopyTextAndLaunchPortableFailures) {
  desktop->clipboard_error = "无法打开剪贴板";
  EXPECT_EQ(outcome_text(call(AppMode::Run, "copyText", R"({"text":"x"})")), "error: 无法打开剪贴板");
  desktop->launch_error = "No such file or directory";
  // The failure message carries the launch context before the desktop's message.
  EXPECT_EQ(outcome_text(call(AppMode::Install, "launchPortable")), "error: 启动便携模式失败: No such file or directory");
  EXPECT_TRUE(ui->take_all().empty());  // a failed launch keeps the window
  desktop->launch_error.reset();
  // Once the error is cleared, the same call succeeds and posts one Close.
  EXPECT_EQ(outcome_text(call(AppMode::Install, "launchPortable")), R"({"ok":true})");
  auto posted = ui->take_all();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Close>(posted[0]));
  desktop->staged.reset();
  // With nothing staged, the desktop's error is passed through as the answer.
  EXPECT_EQ(outcome_text(call(AppMode::Run, "stageClipboard")), "error: 剪贴板里没有文本或图片");
}

// The answer is the engine's staging result, wrapped as {entry}, with the text
// passed on as sent (not trimmed).
TEST_F(Dispatch, StageTextAnswersTheStagedEntry) {
  // For each text, the answer is compared with calling engine::stage_text directly. If staging
  // refuses the text, the same error is expected instead.
  for (const std::string text : {"  hello  ", " \n\xE3\x80\x80"}) {
    SCOPED_TRACE(text);
    RpcOutcome o = call(AppMode::Uninstall, "stageText", Json{{"text", text}}.dump());
    auto direct = engine::stage_text(text);
    if (!direct) {
      EXPECT_EQ(outcome_text(o), "error: " + direct.error().message());
      continue;
    }
    ASSERT_TRUE(o.data.ok()) << outcome_text(o);
    EXPECT_EQ(o.data->size(), 1u);
    const Json& e = (*o.data)["entry"];
    // The size is the text's full byte count, which shows the whitespace was kept.
    EXPECT_EQ(e["size"], text.size());
    EXPECT_EQ(e["kind"], "text");
    EXPECT_EQ(e["fileCount"], 1);
    EXPECT_EQ(e["isDir"], false);
    EXPECT_EQ(e["id"], e["path"]);
    const fs::path p = e["path"].get<std::string>();
    EXPECT_EQ(e["name"], p.filename().string());
    // The staged file holds exactly the text that was sent.
    EXPECT_EQ(test::read_text(p), text);
  }
}

TEST_F(Dispatch, PickSaveDir) {
  const fs::path start = box.root() / "in";
  fs::create_directories(start);
  AppConfig cfg = load_config();
  cfg.save_dir = start.string();
  // The saved folder exists, so the dialog should be offered it as its start.
  ASSERT_TRUE(save_config(cfg));
  const std::string before = test::read_text(config_path());

  // Cancelled: the settings as loaded, the file untouched.
  RpcOutcome o = call(AppMode::Run, "pickSaveDir");
  // With save_dir unset the dialog is cancelled, and the answer is the config as loaded.
  EXPECT_EQ(outcome_text(o), wrapped("config", Json(app_config_to_json(cfg))).dump());
  EXPECT_EQ(desktop->take(), std::vector<std::string>{"pick_save_dir [选择接收保存目录] [" + start.string() + "]"});
  EXPECT_EQ(test::read_text(config_path()), before);

  // Chosen: written and answered.
  desktop->save_dir = box.root() / "新的 目录";
  // The chosen folder is saved and answered, even though it was never created.
  o = call(AppMode::Run, "pickSaveDir");
  cfg.save_dir = (box.root() / "新的 目录").string();
  EXPECT_EQ(outcome_text(o), wrapped("config", Json(app_config_to_json(cfg))).dump());
  EXPECT_EQ(load_config().save_dir, cfg.save_dir);

  // A saved folder that no longer exists is not offered as the start.
  desktop->take();
  desktop->save_dir.reset();
  (void)call(AppMode::Run, "pickSaveDir");
  EXPECT_EQ(desktop->take(), std::vector<std::string>{"pick_save_dir [选择接收保存目录] [-]"});
}

TEST_F(Dispatch, SaveConfigAnswersTheSavedSettings) {
  // The unknown key "x" is dropped. The answer lists the four settings with sorted keys.
  RpcOutcome o = call(AppMode::Install, "saveConfig",
                      R"({"saveDir":"/data/in","language":"en","deviceName":"桌面","autoStart":false,"x":1})");
  EXPECT_EQ(outcome_text(o), R"({"config":{"autoStart":false,"deviceName":"桌面","language":"en","saveDir":"/data/in"}})");
  EXPECT_EQ(load_config().save_dir, "/data/in");
}

// A read fault that a second read clears is not seen. One that lasts shows
// the page the defaults; neither those, saved from the settings view, nor a
// folder chosen while the read still fails replace the file, until the page
// is given the file's settings again (a bootstrap or a pickSaveDir that reads
// it).
TEST_F(Dispatch, DefaultsShownForAnUnreadFileAreNotSavedOverIt) {
  // The file text as saving would write it, so the final comparison can check that the bytes are
  // unchanged.
  const std::string stored = app_config_file_text(AppConfig{"Office-PC", "/srv/incoming", "en", false});
  write_text(config_path(), stored);
  const std::string defaults = Json(app_config_to_json(default_app_config())).dump();
  auto shown = [](const RpcOutcome& o) { return o.data ? (*o.data)["config"].dump() : outcome_text(o); };
  // ReadFaults fails the given number of config.json reads with EIO while it is in scope. One
  // fault is absorbed by a second read and the page sees the file. Two faults leave the page with
  // the defaults.
  auto bootstrap = [&](int faults) {
    test::ReadFaults given("config.json", EIO, faults);
    return shown(call(AppMode::Run, "bootstrap"));
  };
  const std::string file_settings = R"({"autoStart":false,"deviceName":"Office-PC","language":"en","saveDir":"/srv/incoming"})";
  // The path prefixes the refusal, so the expected text depends on the sandbox.
  const std::string refused = "error: " + config_path().string() +
                              ": 读取失败 (Input/output error), 为免用默认设置覆盖它, 这次没有保存; 重新打开 Corvane 后再试";
  const std::string renamed = R"({"autoStart":false,"deviceName":"New-PC","language":"en","saveDir":"/srv/incoming"})";

  EXPECT_EQ(bootstrap(1), file_settings);
  ASSERT_EQ(bootstrap(2), defaults);
  // The fault is gone by now, but saving is refused because the page was last given the defaults.
  EXPECT_EQ(outcome_text(call(AppMode::Run, "saveConfig", defaults)), refused);
  {
    // While reads still fail, pickSaveDir refuses before opening any dialog.
    test::ReadFaults lasting("config.json", EIO, 2);
    desktop->save_dir = box.root() / "chosen";
    EXPECT_EQ(outcome_text(call(AppMode::Run, "pickSaveDir")), refused);
    EXPECT_TRUE(desktop->take().empty()) << "no dialog";
  }
  EXPECT_EQ(test::read_text(config_path()), stored);

  // The fault has passed: the next bootstrap shows the file, and saving
  // works as before.
  EXPECT_EQ(outcome_text(call(AppMode::Run, "saveConfig", defaults)), refused);
  // A bootstrap that reads the file gives the page the file's settings, and saving works again.
  ASSERT_EQ(bootstrap(0), file_settings);
  EXPECT_EQ(outcome_text(call(AppMode::Run, "saveConfig", renamed)), wrapped("config", Json::parse(renamed)).dump());
  EXPECT_EQ(load_config().device_name, "New-PC");

  // The file's settings answered by a pickSaveDir become the page's too.
  ASSERT_EQ(bootstrap(2), defaults);
  desktop->save_dir.reset();
  // A cancelled dialog answers the file's current settings (renamed), and that answer also allows
  // saving again.
  EXPECT_EQ(outcome_text(call(AppMode::Run, "pickSaveDir")), wrapped("config", Json::parse(renamed)).dump());
  EXPECT_EQ(outcome_text(call(AppMode::Run, "saveConfig", file_settings)),
            wrapped("config", Json::parse(file_settings)).dump());
  // Saving the original settings reproduces the original file text byte for byte.
  EXPECT_EQ(test::read_text(config_path()), stored);
}

TEST_F(Dispatch, ClearHistoryAnswersWhatIsLeftOnDisk) {
  append_history("receive", 1, 5, "x.bin", std::string("/in"), "done");
  // Readable but not deletable for an unprivileged user: the answer shows the
  // history that is still there, not an empty list.
  for (fs::path p = history_path().parent_path(); p != box.root().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(history_path(), fs::perms::others_read, fs::perm_options::add);
  // Runs the clear as another user, with no engine and no UI queue in the context.
  std::string out = test::run_unprivileged([&] {
    RpcContext ctx{AppMode::Run, nullptr, nullptr, desktop};
    return outcome_text(handle_rpc("clearHistory", json::Value{}, ctx));
  });
  const std::string kept = wrapped("items", Json(history_to_json(load_history()))).dump();
  // The file survived the unprivileged clear, and the answer showed its one item.
  ASSERT_EQ(load_history().size(), 1u);
  EXPECT_EQ(out, kept);

  // Deleted: empty, and a second clear of the missing file is still fine.
  EXPECT_EQ(outcome_text(call(AppMode::Run, "clearHistory")), R"({"items":[]})");
  EXPECT_FALSE(fs::exists(history_path()));
  EXPECT_EQ(outcome_text(call(AppMode::Run, "clearHistory")), R"({"items":[]})");
}

TEST_F(Dispatch, InstallAndUninstall) {
  RpcOutcome o = call(AppMode::Install, "performInstall",
                      R"({"desktopShortcut":false,"startMenuShortcut":false,"launchAfter":false})");
  ASSERT_TRUE(o.data.ok()) << outcome_text(o);
  // The answer is the fresh install info, wrapped as {installInfo}.
  EXPECT_EQ(o.data->dump(), wrapped("installInfo", Json(install_info_to_json(install_info()))).dump());
  EXPECT_EQ((*o.data)["installInfo"]["isInstalled"], true);
  EXPECT_TRUE(fs::exists(installed_exe_path()));

  // A non-boolean removeData is still answered ok.
  EXPECT_EQ(outcome_text(call(AppMode::Uninstall, "performUninstall", R"({"removeData":"yes"})")), R"({"ok":true})");
  EXPECT_FALSE(install_info().installed_version.has_value());
}

// Paths that are not UTF-8 go to the page and come back as the same bytes:
// what the page holds is a JSON string, which it posts back as it got it.
TEST_F(Dispatch, PathsThatAreNotUtf8ComeBackByteForByte) {
  // The answer's text, through the same parser and writer the page meets.
  auto round_trip = [&](const std::string& cmd, const std::string& payload) {
    // Goes through the request parser, the worker and the response writer, which is the full path
    // the page sees. Exactly one message must be posted per request.
    rpc_worker(*parse_rpc_request(R"({"id":1,"cmd":")" + cmd + R"(","payload":)" + payload + "}"),
               context(AppMode::Run));
    auto posted = ui->take_all();
    EXPECT_EQ(posted.size(), 1u);
    return posted.empty() ? std::string() : rpc_response_json(std::get<RpcResult>(posted[0]));
  };
  // The JSON string of the first `"key":"…"` in an answer, as the page would
  // send it back.
  auto json_string = [](const std::string& answer, const std::string& key) {
    // For key "path", the match `"path":"` is 8 characters, so at + 4 + 3 points at the value's
    // opening quote.
    const auto at = answer.find("\"" + key + "\":\"");
    EXPECT_NE(at, std::string::npos) << answer;
    const std::size_t open = at + key.size() + 3;
    std::size_t end = open + 1;
    while (end < answer.size() && answer[end] != '"') end += answer[end] == '\\' ? 2 : 1;
    // The result includes both quotes and is ready to paste back into a payload.
    return answer.substr(open, end + 1 - open);
  };

  // The folder and file names contain single bytes that are not valid UTF-8.
  const fs::path dir = box.root() / "caf\xe9";
  const fs::path file = dir / "bad\xff name.txt";
  write_text(file, "abc");
  desktop->files = {file};
  const std::string picked = round_trip("pickFiles", "null");
  EXPECT_TRUE(brimlock::utf8::valid(picked)) << picked;
  EXPECT_NE(picked.find(R"("name":"bad\udcff name.txt")"), std::string::npos) << picked;
  const std::string path = json_string(picked, "path");
  EXPECT_EQ(path, "\"" + box.root().string() + R"(/caf\udce9/bad\udcff name.txt")");

  (void)round_trip("startSend", R"({"paths":[)" + path + "]}");
  // The escaped path posted back reaches the engine as the file's original bytes.
  EXPECT_EQ(eng->take(), (std::vector<std::string>{"start_send [" + file.string() + "]", "launch 1"}));
  desktop->take();
  (void)round_trip("openInExplorer", R"({"path":)" + path + "}");
  EXPECT_EQ(desktop->take(), std::vector<std::string>{"open_in_explorer [" + file.string() + "]"});

  // A save folder picked in the dialog: kept in the settings as its bytes, and
  // a receive into it (sent back by the page, or taken from the settings)
  // goes there.
  desktop->save_dir = dir;
  const std::string config = round_trip("pickSaveDir", "null");
  // The settings store the folder's raw bytes, not an escaped form.
  EXPECT_EQ(load_config().save_dir, dir.string());
  const std::string save_dir = json_string(config, "saveDir");
  (void)round_trip("startRecv", R"({"code":"12345678","saveDir":)" + save_dir + "}");
  (void)round_trip("startRecv", R"({"code":"12345678"})");
  EXPECT_EQ(eng->take(), (std::vector<std::string>{"start_recv [12345678] [" + dir.string() + "]", "launch 2",
                                                   "start_recv [12345678] [" + dir.string() + "]", "launch 3"}));
  // The settings page saves the whole config as it holds it.
  (void)round_trip("saveConfig",
                   R"({"deviceName":"d","saveDir":)" + save_dir + R"(,"language":"system","autoStart":false})");
  // Saving the escaped string from the page stores the original bytes again.
  EXPECT_EQ(load_config().save_dir, dir.string());
  // And the dialog opens there next time.
  desktop->take();
  (void)round_trip("pickSaveDir", "null");
  EXPECT_EQ(desktop->take(), std::vector<std::string>{"pick_save_dir [选择接收保存目录] [" + dir.string() + "]"});
}

// An answer is posted before its session starts, so the page knows the id
// before the session's first event.
TEST_F(Dispatch, WorkerPostsTheAnswerBeforeTheSessionStarts) {
  std::mutex mu;
  std::vector<std::string> order;
  // The queue's callback records "answer" when the worker posts, so its place in order shows when
  // the answer went out.
  ui = std::make_shared<UiQueue>([&] {
    std::lock_guard lock(mu);
    order.push_back("answer");
  });
  eng->on_launch = [&](std::int64_t id) {
    std::lock_guard lock(mu);
    order.push_back("launch " + std::to_string(id));
  };
  rpc_worker(*parse_rpc_request(R"({"id":9,"cmd":"startSend","payload":{"paths":["/a"]}})"), context(AppMode::Run));
  // The answer is recorded before "launch 1", so the page learns the id before the session runs.
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "launch 1"}));
  auto posted = ui->take_all();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(rpc_response_json(std::get<RpcResult>(posted[0])),
            R"({"id":9,"ok":true,"data":{"sessionId":1},"error":null})");

  // With the queue already closed the session still starts.
  ui->close();
  order.clear();
  rpc_worker(*parse_rpc_request(R"({"id":10,"cmd":"startRecv","payload":{"code":"1"}})"), context(AppMode::Run));
  EXPECT_EQ(order, std::vector<std::string>{"launch 2"});
}

class ThrowingDesktop : public FakeDesktop {
 public:
  std::string read_clipboard_text() override { throw std::runtime_error("boom"); }
};

TEST_F(Dispatch, WorkerAnswersAFailedCommandAndAnException) {
  rpc_worker(*parse_rpc_request(R"({"id":1,"cmd":"nope"})"), context(AppMode::Install));
  // The desktop is replaced before the next context() call, because each context copies the
  // pointer when it is built.
  desktop = std::make_shared<ThrowingDesktop>();
  rpc_worker(*parse_rpc_request(R"({"id":2,"cmd":"readClipboardText"})"), context(AppMode::Install));
  auto posted = ui->take_all();
  ASSERT_EQ(posted.size(), 2u);
  // An unknown command is answered as a failed response, not dropped.
  EXPECT_EQ(rpc_response_json(std::get<RpcResult>(posted[0])), R"({"id":1,"ok":false,"data":null,"error":"未知命令: nope"})");
  EXPECT_EQ(rpc_response_json(std::get<RpcResult>(posted[1])),
            R"({"id":2,"ok":false,"data":null,"error":"命令执行 panic: boom"})");
}

// Requests run on threads of their own: one that waits on an open dialog is
// overtaken by a later bootstrap.
TEST_F(Dispatch, BlockedRequestIsOvertakenByALaterBootstrap) {
  // Shared with the request threads, which may still be waking it after the
  // test has seen its answers.
  struct Wake {
    // Guards release, and pairs with cv for both the dialog gate and the test's waits.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  // Held by shared_ptr, because request threads may still touch it after the test returns.
  auto w = std::make_shared<Wake>();
  std::vector<std::uint64_t> answered;
  // Locking and releasing mu before notifying means a post cannot fall between the test's
  // predicate check and its wait.
  ui = std::make_shared<UiQueue>([w] {
    { std::lock_guard lock(w->mu); }
    w->cv.notify_all();
  });
  auto drain = [&] {
    // Collects the ids of answers posted so far.
    for (auto& m : ui->take_all()) answered.push_back(std::get<RpcResult>(m).id);
  };
  desktop->files = {};
  // The pickFiles request blocks inside the dialog until the test sets release.
  desktop->gate = [w] {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->release; });
  };
  const RpcContext ctx = context(AppMode::Run);
  // Each request handed to take() runs on its own thread.
  IpcMessages messages(ctx);
  messages.take(R"({"id":1,"cmd":"pickFiles"})");
  messages.take(R"({"id":2,"cmd":"bootstrap"})");
  // Request -1 must never be answered. The single bootstrap_online checked at the end shows that
  // only request 2 reached the engine.
  messages.take(R"({"id":-1,"cmd":"bootstrap"})");  // never answered
  {
    std::unique_lock lock(w->mu);
    // Waits up to 20 seconds, draining on each wake. The first answer must be request 2, while
    // request 1 is still blocked.
    ASSERT_TRUE(w->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      drain();
      return !answered.empty();
    }));
    EXPECT_EQ(answered, std::vector<std::uint64_t>{2});
    // Set under the lock; the notify follows after the lock is released.
    w->release = true;
  }
  w->cv.notify_all();
  {
    std::unique_lock lock(w->mu);
    ASSERT_TRUE(w->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      drain();
      return answered.size() == 2;
    }));
  }
  // The dialog request is answered only after it is released, after the later bootstrap.
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(eng->take(), std::vector<std::string>{"bootstrap_online"});
}

}  // namespace
}  // namespace corvane::shell
