/*
 * Turns a command name and its JSON payload into an RpcOutcome. handle_rpc compares the name
 * against each command in turn and passes the payload to small readers; a missing or ill-typed key
 * makes them return empty, absent or false values instead of failing. Engine commands hand back a
 * PendingSession for the caller to launch after the answer, desktop commands go through
 * ctx.desktop, and the settings commands consult PageSettings so that defaults read in place of an
 * unreadable file are never saved. Staged file paths collect in StagedFiles, under its mutex,
 * until remove_all deletes them.
 */
#include "shell/dispatch.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "brimlock/format.hpp"
#include "brimlock/host.hpp"
#include "brimlock/utf8.hpp"
#include "config.hpp"
#include "history.hpp"
#include "install.hpp"
#include "rpc.hpp"
#include "version.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;
namespace json = brimlock::json;
using Json = nlohmann::json;  // std::map objects: keys come out sorted

namespace {

// Payload readers. A key counts only when the payload is an object.
const json::Value* field(const json::Value& payload, std::string_view key) {
  const json::Object* obj = payload.object();
  if (!obj) return nullptr;
  // Scans every key rather than stopping at the first match, so with repeated keys the last one
  // wins: {"a":1,"a":2} gives 2.
  const json::Value* found = nullptr;
  for (const auto& [k, v] : *obj)
    if (k == key) found = &v;
  return found;
}

std::optional<std::string> opt_text(const json::Value& payload, std::string_view key) {
  const json::Value* v = field(payload, key);
  // A key whose value is not a string, such as a number, reads as absent, exactly like a missing
  // key.
  if (v && v->is_string()) return *v->string();
  return std::nullopt;
}

std::string text(const json::Value& payload, std::string_view key) {
  // Missing and non-string values both become "", so callers cannot tell them from an explicit
  // empty string.
  return opt_text(payload, key).value_or(std::string());
}

// A JSON integer that fits a signed 64-bit number; fractions and strings don't.
std::optional<std::int64_t> session_id(const json::Value& payload) {
  const json::Value* v = field(payload, "sessionId");
  if (!v) return std::nullopt;
  // A non-negative integer may be held in either alternative, so both are checked.
  if (auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v->v)) {
    // 2^63 is one past INT64_MAX, so it gives none instead of wrapping to a negative id.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

bool boolean(const json::Value& payload, std::string_view key) {
  const json::Value* v = field(payload, key);
  // Only a JSON true counts; a missing key, the string "true" or the number 1 all read as false.
  const bool* b = v ? std::get_if<bool>(&v->v) : nullptr;
  return b && *b;
}

Json ok_true() { return Json{{"ok", true}}; }

Json entries_json(const std::vector<SendEntry>& entries) {
  // Starting from an explicit array makes an empty list serialise as [] instead of null.
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(Json(send_entry_to_json(e)));
  return list;
}

RpcOutcome failed(brimlock::Error e) { return RpcOutcome{std::move(e), std::nullopt}; }
RpcOutcome answer(Json data) { return RpcOutcome{std::move(data), std::nullopt}; }

RpcOutcome session_started(engine::PendingSession session) {
  // The id is read before the session is moved into pending.
  RpcOutcome out{Json{{"sessionId", session.id()}}, std::nullopt};
  out.pending.emplace(std::move(session));
  return out;
}

// The settings in an answer become the page's own, which it saves later.
void give_settings(const RpcContext& ctx, int unread) {
  // Without a PageSettings nothing is recorded, and save_settings then reads unread as 0.
  if (ctx.settings) ctx.settings->given(unread);
}

RpcOutcome bootstrap(const RpcContext& ctx) {
  const auto [config, unread] = load_config_checked();
  // Recorded so that a later saveConfig refuses to write these defaults over a file that could not
  // be read.
  give_settings(ctx, unread);
  brimlock::host::set_device_name(config.device_name);
  const auto history = load_history();
  const InstallInfo info = install_info();
  // Only Run mode with an engine goes online; other modes still get the config, history and
  // install info.
  if (ctx.mode == AppMode::Run && ctx.engine) ctx.engine->bootstrap_online();
  return answer(Json{
      {"mode", std::string(mode_name(ctx.mode))},
      {"version", std::string(kVersion)},
      {"installInfo", Json(install_info_to_json(info))},
      {"config", Json(app_config_to_json(config))},
      {"history", Json(history_to_json(history))},
  });
}

RpcOutcome start_send(const json::Value& payload, const RpcContext& ctx) {
  if (!ctx.engine) return failed(brimlock::Error("发送引擎未初始化"));
  std::vector<std::string> paths;
  // Entries that are not strings are skipped; a list holding only such entries ends up empty and
  // fails below.
  if (const json::Value* list = field(payload, "paths"); list && list->is_array())
    for (const auto& v : *list->array())
      if (v.is_string()) paths.push_back(*v.string());
  if (paths.empty()) return failed(brimlock::Error("待发送列表为空"));
  return session_started(ctx.engine->start_send(std::move(paths)));
}

RpcOutcome start_recv(const json::Value& payload, const RpcContext& ctx) {
  if (!ctx.engine) return failed(brimlock::Error("接收引擎未初始化"));
  // A missing or non-string code is passed to the engine as "".
  std::string code = text(payload, "code");
  // Passed on as sent (spaces kept) unless it is blank.
  std::optional<std::string> dir = opt_text(payload, "saveDir");
  // A missing, non-string or whitespace-only saveDir falls back to the configured folder: "  "
  // uses the config, while " x " is kept with its spaces. This load is not checked for an unread
  // file.
  if (!dir || brimlock::utf8::trim_white_space(*dir).empty()) dir = load_config().save_dir;
  return session_started(ctx.engine->start_recv(std::move(code), fs::path(*dir)));
}

RpcOutcome pick_save_dir(const RpcContext& ctx) {
  // Defaults that stand in for an unread file are neither saved with the
  // chosen folder nor answered as the settings.
  auto [config, unread] = load_config_checked();
  if (unread) return failed(unread_config_error(unread));
  std::optional<fs::path> start;
  std::error_code ec;
  // The dialog opens in the configured folder only while it is still a directory; a missing
  // folder, or an error from is_directory, leaves it without a start folder.
  if (!config.save_dir.empty() && fs::is_directory(config.save_dir, ec)) start = fs::path(config.save_dir);
  auto chosen = ctx.desktop->pick_save_dir(kPickSaveDirTitle, start);
  // Cancelling saves nothing and answers the current config unchanged.
  if (chosen) {
    config.save_dir = chosen->string();
    if (auto st = save_config(config); !st) return failed(std::move(st).error());
  }
  // The settings answered here were read from the file (unread was 0 above), so a later saveConfig
  // is allowed.
  give_settings(ctx, 0);
  return answer(Json{{"config", Json(app_config_to_json(config))}});
}

RpcOutcome save_settings(const json::Value& payload, const RpcContext& ctx) {
  auto config = app_config_from_json(payload);
  // A payload that does not parse as settings fails before the unread check, so its error is the
  // one answered.
  if (!config) return failed(std::move(config).error());
  // A nonzero errno means the page holds defaults, and saving them would replace the unreadable
  // file.
  if (const int unread = ctx.settings ? ctx.settings->unread() : 0) return failed(unread_config_error(unread));
  if (auto st = save_config(*config); !st) return failed(std::move(st).error());
  return answer(Json{{"config", Json(app_config_to_json(*config))}});
}

RpcOutcome install(const json::Value& payload) {
  auto options = install_options_from_json(payload);
  if (!options) return failed(std::move(options).error());
  auto info = perform_install(*options);
  if (!info) return failed(std::move(info).error());
  return answer(Json{{"installInfo", Json(install_info_to_json(*info))}});
}

RpcOutcome staged(brimlock::Result<SendEntry> entry, const RpcContext& ctx) {
  if (!entry) return failed(std::move(entry).error());
  // Only a stage that succeeded is recorded for later removal.
  if (ctx.staged) ctx.staged->add(entry->path);
  return answer(Json{{"entry", Json(send_entry_to_json(*entry))}});
}

}  // namespace

void StagedFiles::add(std::string path) {
  std::lock_guard lock(mu_);
  paths_.push_back(std::move(path));
}

void StagedFiles::remove_all() noexcept {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out under the lock and the files are deleted outside it, so add never
    // waits on file removal; paths added meanwhile go into the fresh list.
    paths.swap(paths_);
  }
  std::error_code ec;
  // The error_code overload keeps removal from throwing: a missing or undeletable file is skipped
  // and the loop goes on.
  for (const std::string& p : paths) fs::remove(fs::path(p), ec);
}

RpcOutcome handle_rpc(std::string_view cmd, const json::Value& payload, const RpcContext& ctx) {
  // Engine commands answer ok even without an engine, so the page gets the same reply in modes
  // that have none.
  engine::Engine* eng = ctx.engine.get();
  if (cmd == "bootstrap") return bootstrap(ctx);
  if (cmd == "startSend") return start_send(payload, ctx);
  if (cmd == "stopSend") {
    // An absent or invalid sessionId is forwarded as none; refreshSendCode below does nothing at
    // all without an id.
    if (eng) eng->stop_send(session_id(payload));
    return answer(ok_true());
  }
  if (cmd == "refreshSendCode") {
    if (auto id = session_id(payload); eng && id) eng->refresh_send_code(*id);
    return answer(ok_true());
  }
  if (cmd == "startRecv") return start_recv(payload, ctx);
  if (cmd == "cancelRecv") {
    if (eng) eng->cancel_recv(session_id(payload));
    return answer(ok_true());
  }
  if (cmd == "warmupPair") {
    if (eng) eng->warm_pair(false);
    return answer(ok_true());
  }
  if (cmd == "retryTunnel") {
    if (eng) eng->retry_tunnel();
    return answer(ok_true());
  }
  if (cmd == "checkOnline") {
    if (eng) eng->check_online();
    return answer(ok_true());
  }
  if (cmd == "copyText") {
    if (auto st = ctx.desktop->copy_text(text(payload, "text")); !st) return failed(std::move(st).error());
    return answer(ok_true());
  }
  if (cmd == "readClipboardText") {
    // {selection: "primary"}: what a middle click pastes, which the page
    // takes through here rather than have the web view lay it out first.
    const bool primary = text(payload, "selection") == "primary";
    return answer(Json{{"text", primary ? ctx.desktop->read_primary_text() : ctx.desktop->read_clipboard_text()}});
  }
  if (cmd == "stageText") return staged(engine::stage_text(text(payload, "text")), ctx);
  if (cmd == "stageClipboard") return staged(ctx.desktop->stage_clipboard(), ctx);
  // A cancelled dialog gives an empty entries array, not an error.
  if (cmd == "pickFiles") return answer(Json{{"entries", entries_json(build_entries(ctx.desktop->pick_files()))}});
  if (cmd == "pickFolder")
    return answer(Json{{"entries", entries_json(build_entries(ctx.desktop->pick_folders()))}});
  if (cmd == "pickSaveDir") return pick_save_dir(ctx);
  if (cmd == "saveConfig") return save_settings(payload, ctx);
  if (cmd == "clearHistory") {
    // What is on disk afterwards: a delete that failed shows the history kept.
    clear_history();
    return answer(Json{{"items", Json(history_to_json(load_history()))}});
  }
  if (cmd == "openInExplorer") {
    // An empty or non-string path does nothing and still answers ok.
    if (std::string path = text(payload, "path"); !path.empty()) ctx.desktop->open_in_explorer(fs::path(path));
    return answer(ok_true());
  }
  if (cmd == "closeWindow") {
    // The result of post is discarded, so a queue that no longer takes items still answers ok.
    if (ctx.ui) (void)ctx.ui->post(Close{});
    return answer(ok_true());
  }
  if (cmd == "launchPortable") {
    // The window closes only once the portable copy has started; a failed launch keeps it open and
    // answers the error.
    if (auto st = ctx.desktop->launch_portable(); !st) return failed(std::move(st).error());
    if (ctx.ui) (void)ctx.ui->post(Close{});
    return answer(ok_true());
  }
  if (cmd == "performInstall") return install(payload);
  if (cmd == "performUninstall") {
    // removeData is false unless the payload holds a JSON true.
    perform_uninstall(boolean(payload, "removeData"));
    return answer(ok_true());
  }
  // Any name not matched above ends here; for example "foo" fails with 未知命令: foo.
  return failed(brimlock::make_error("未知命令: {}", cmd));
}

}  // namespace corvane::shell
