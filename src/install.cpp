#include "install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app_icon.hpp"
#include "config.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/keystore.hpp"
#include "platform/process.hpp"
#include "platform/removal.hpp"
#include "platform/text.hpp"
#include "version.hpp"
#include "brimlock/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace json = brimlock::json;
namespace keystore = platform::keystore;
namespace autostart = platform::autostart;
using brimlock::Error;
using brimlock::Result;
using brimlock::Status;

namespace {

constexpr const char* kShortcutDescription = "Corvane 极速跨网文件传输";
// The uninstall entry's list of the folders installing made, one path a line.
constexpr const char* kCreatedFoldersValue = "CreatedFolders";
constexpr int kCopyTries = 15;
constexpr auto kCopyRetryWait = std::chrono::milliseconds(200);

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_text(const fs::path& p) { return brimlock::utf8::lossy(p.string()); }

fs::path local_app_data_or_public() {
  auto d = platform::local_app_data();
  return d ? *d : platform::public_fallback();
}

// `p` lies below `folder` (compared as written).
bool holds(const fs::path& folder, const fs::path& p) {
  const fs::path rel = p.lexically_relative(folder);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// The folders that making `dir` would create, outermost first: those missing
// below the nearest one that exists or is the user's own.
std::vector<fs::path> missing_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path d = dir; d.has_relative_path(); d = d.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(d, ec)) || platform::users_own_folder(d)) break;
    missing.insert(missing.begin(), d);
  }
  return missing;
}

// The folders the uninstall entry lists as made by installing; none for an
// entry written before it listed them.
std::vector<fs::path> recorded_folders() {
  std::vector<fs::path> folders;
  const auto text = keystore::read_string(kUninstallKey, kCreatedFoldersValue);
  if (!text) return folders;
  std::size_t start = 0;
  while (start <= text->size()) {
    const std::size_t end = std::min(text->find('\n', start), text->size());
    const fs::path p = text->substr(start, end - start);
    if (p.is_absolute()) folders.push_back(p);
    start = end + 1;
  }
  return folders;
}

// Lists in the uninstall entry the folders of `candidates` that installing
// made (they are folders now), besides those an earlier install made. A path
// the entry cannot hold (not UTF-8, or with a line break) is left out, and
// so its folder is kept.
brimlock::Status record_created_folders(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> folders = recorded_folders();
  for (const fs::path& d : candidates) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(d, ec)) && std::find(folders.begin(), folders.end(), d) == folders.end())
      folders.push_back(d);
  }
  std::string text;
  for (const fs::path& d : folders) {
    const std::string s = d.string();
    if (!brimlock::utf8::valid(s) || s.find('\n') != std::string::npos) continue;
    if (!text.empty()) text += '\n';
    text += s;
  }
  if (text.empty()) return {};
  return keystore::set_string(kUninstallKey, kCreatedFoldersValue, text);
}

}  // namespace

fs::path install_dir() { return local_app_data_or_public() / "Programs" / "Corvane"; }

namespace {

// Where installing puts things in folders it may have to make: the
// program's folder (it goes whole on uninstalling), the menu's launcher and
// the autostart entry. The desktop is the user's own.
std::vector<fs::path> install_places() {
  std::vector<fs::path> places = {install_dir()};
  for (const auto& entry : {start_menu_shortcut_path(), autostart::entry_path()})
    if (entry) places.push_back(*entry);
  return places;
}

}  // namespace
fs::path installed_exe_path() { return install_dir() / "corvane"; }
fs::path installed_icon_path() { return install_dir() / "corvane.png"; }

std::string normalize_path_key(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  std::string text = path_text(ec ? path : c);
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  return platform::ascii_lower(text);
}

bool is_running_installed() {
  auto exe = platform::current_exe();
  if (!exe) return false;
  std::string key = normalize_path_key(*exe);
  if (key == normalize_path_key(installed_exe_path())) return true;
  fs::path folder = exe->parent_path();
  if (is_plain_file(folder / "unins000.exe")) return true;
  if (auto loc = keystore::read_string(kUninstallKey, "InstallLocation")) {
    std::string_view trimmed = brimlock::utf8::trim_white_space(*loc);
    if (!trimmed.empty() && normalize_path_key(folder) == normalize_path_key(fs::path(std::string(trimmed))))
      return true;
  }
  return false;
}

Status set_auto_start(bool on) {
  if (auto st = autostart::open_run_key(); !st) return std::move(st).error().context("无法打开自启动目录");
  if (!on) {
    (void)autostart::delete_run_value();
    return {};
  }
  fs::path exe;
  std::vector<std::string> args;
  if (is_running_installed()) {
    auto cur = platform::current_exe();
    if (!cur) return std::move(cur).error().context("无法获取当前程序路径");
    exe = *cur;
  } else if (is_plain_file(installed_exe_path())) {
    exe = installed_exe_path();
  } else {
    auto cur = platform::current_exe();
    if (!cur) return std::move(cur).error().context("无法获取当前程序路径");
    exe = *cur;
    args = {"--portable"};
  }
  if (auto st = autostart::write_run_value(exe, args); !st) return std::move(st).error().context("写入开机自启失败");
  return {};
}

bool auto_start_enabled() { return autostart::read_run_value().has_value(); }

void disable_auto_start() { (void)autostart::delete_run_value(); }

std::optional<fs::path> start_menu_shortcut_path() {
  auto d = platform::start_menu_dir();
  if (!d) return std::nullopt;
  return *d / "Corvane.desktop";
}

std::optional<fs::path> desktop_shortcut_path() {
  auto d = platform::desktop_dir();
  if (!d) return std::nullopt;
  return *d / "Corvane.desktop";
}

fs::path uninstall_webview_dir() {
  auto t = platform::temp_dir();
  return (t ? *t : platform::public_fallback()) / "Corvane-uninstall-wv2";
}

InstallInfo install_info() {
  InstallInfo info;
  info.version = std::string(kVersion);
  info.installed_version = keystore::read_string(kUninstallKey, "DisplayVersion");
  info.is_installed = is_plain_file(installed_exe_path()) || info.installed_version.has_value();
  info.is_running_installed = is_running_installed();
  info.install_dir = path_text(install_dir());
  info.install_exe = path_text(installed_exe_path());
  auto cur = platform::current_exe();
  info.current_exe = cur ? path_text(*cur) : std::string();
  info.auto_start = auto_start_enabled();
  return info;
}

Result<InstallOptions> install_options_from_json(const json::Value& payload) {
  if (!payload.is_object())
    return brimlock::make_error("invalid type: {}, expected struct InstallOptions", json::describe(payload));
  BRIMLOCK_TRY(auto rec, json::Record::open(payload, "InstallOptions",
                                            {"desktopShortcut", "startMenuShortcut", "autoStart", "launchAfter"}));
  InstallOptions o;
  auto read = [&](const char* key, bool& out) -> Status {
    if (!rec.find(key)) return {};
    BRIMLOCK_TRY(out, rec.boolean(key));
    return {};
  };
  BRIMLOCK_CHECK(read("desktopShortcut", o.desktop_shortcut));
  BRIMLOCK_CHECK(read("startMenuShortcut", o.start_menu_shortcut));
  BRIMLOCK_CHECK(read("autoStart", o.auto_start));
  BRIMLOCK_CHECK(read("launchAfter", o.launch_after));
  return o;
}

json::Ordered install_info_to_json(const InstallInfo& info) {
  json::Ordered j = json::Ordered::object();
  j["version"] = info.version;
  j["installedVersion"] = info.installed_version ? json::Ordered(*info.installed_version) : json::Ordered(nullptr);
  j["isInstalled"] = info.is_installed;
  j["isRunningInstalled"] = info.is_running_installed;
  j["installDir"] = info.install_dir;
  j["installExe"] = info.install_exe;
  j["currentExe"] = info.current_exe;
  j["autoStart"] = info.auto_start;
  return j;
}

Status create_shortcut(const fs::path& link, const fs::path& target) {
  BRIMLOCK_CHECK(platform::create_dirs(link.parent_path()));
  platform::Launcher l;
  l.name = "Corvane";
  l.comment = kShortcutDescription;
  l.exec = target;
  l.dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path icon = target.parent_path() / "corvane.png";
  if (is_plain_file(icon)) l.icon = icon;
  l.categories = "Network;FileTransfer;";
  l.wm_class = kWindowClass;
  l.actions = {{"uninstall", "卸载 Corvane", {"--uninstall"}}};
  if (auto st = platform::write_launcher(link, l); !st)
    return brimlock::make_error("创建快捷方式失败: {}", st.error().message());
  return {};
}

void stop_installed_instances(const fs::path& exe) { (void)platform::kill_processes_running(exe); }

Result<InstallInfo> perform_install(const InstallOptions& options) {
  auto cur = platform::current_exe();
  if (!cur) return std::move(cur).error().context("无法获取当前可执行文件路径");
  const fs::path dir = install_dir();
  const fs::path target = installed_exe_path();
  // The folders installing may make on the way to where it puts things, so
  // that uninstalling removes those and no others.
  std::vector<fs::path> may_make;
  for (const fs::path& place : install_places()) {
    auto more = missing_folders(place.parent_path());
    may_make.insert(may_make.end(), more.begin(), more.end());
  }
  if (auto st = platform::create_dirs(dir); !st)
    return std::move(st).error().context(brimlock::format("无法创建安装目录: {}", path_text(dir)));

  if (normalize_path_key(*cur) != normalize_path_key(target)) {
    stop_installed_instances(target);
    // Copied under a temporary name and renamed, so a failed try never
    // leaves a truncated program behind.
    Status last;
    for (int i = 0; i < kCopyTries; ++i) {
      last = platform::copy_program_atomic(*cur, target);
      if (last) break;
      if (i + 1 < kCopyTries) std::this_thread::sleep_for(kCopyRetryWait);
    }
    if (!last)
      return std::move(last).error().context(
          brimlock::format("无法写入 {}，请先关闭正在运行的 Corvane 后重试", path_text(target)));
  }
  // The launchers' icon; without it they show a generic one.
  if (auto png = app_icon_png(); !png.empty())
    (void)platform::write_file_atomic(installed_icon_path(),
                                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));

  // A launcher that was asked for and cannot be made fails the install. A
  // folder the user turned off (a desktop set to the home folder) has no
  // launcher to make.
  if (options.start_menu_shortcut) {
    if (auto link = start_menu_shortcut_path()) BRIMLOCK_CHECK(create_shortcut(*link, target));
  }
  if (options.desktop_shortcut) {
    if (auto link = desktop_shortcut_path()) BRIMLOCK_CHECK(create_shortcut(*link, target));
  }

  if (auto st = keystore::create_key(kUninstallKey); !st) return std::move(st).error().context("写入卸载信息失败");
  std::uint32_t size_kib = 10240;
  std::error_code ec;
  auto bytes = fs::file_size(target, ec);
  if (!ec) size_kib = static_cast<std::uint32_t>((bytes + 1023) / 1024);
  const std::string exe_text = path_text(target);
  BRIMLOCK_CHECK(keystore::set_string(kUninstallKey, "DisplayName", "Corvane"));
  BRIMLOCK_CHECK(keystore::set_string(kUninstallKey, "DisplayVersion", kVersion));
  BRIMLOCK_CHECK(keystore::set_string(kUninstallKey, "Publisher", "Corvane"));
  BRIMLOCK_CHECK(keystore::set_string(kUninstallKey, "DisplayIcon", brimlock::format("{},0", exe_text)));
  BRIMLOCK_CHECK(keystore::set_string(kUninstallKey, "InstallLocation", path_text(dir)));
  BRIMLOCK_CHECK(keystore::set_string(kUninstallKey, "UninstallString", "\"" + exe_text + "\" --uninstall"));
  BRIMLOCK_CHECK(keystore::set_dword(kUninstallKey, "EstimatedSize", size_kib));
  BRIMLOCK_CHECK(keystore::set_dword(kUninstallKey, "NoModify", 1));
  BRIMLOCK_CHECK(keystore::set_dword(kUninstallKey, "NoRepair", 1));

  const Status auto_start = set_auto_start(options.auto_start);
  BRIMLOCK_CHECK(record_created_folders(may_make));
  BRIMLOCK_CHECK(auto_start);

  if (options.launch_after) (void)platform::spawn_detached(target, {});
  return install_info();
}

void perform_uninstall(bool remove_data) {
  stop_installed_instances(installed_exe_path());
  // Read before the entry goes.
  std::vector<fs::path> made = recorded_folders();
  std::error_code ec;
  if (auto p = start_menu_shortcut_path()) fs::remove(*p, ec);
  if (auto p = desktop_shortcut_path()) fs::remove(*p, ec);
  (void)keystore::delete_key_tree(kUninstallKey);
  disable_auto_start();
  // The folders installing made, when nothing is in them, inner ones first;
  // those that hold the program's folder once it has gone. Only folders on
  // the way to what installing made are taken from the entry.
  const std::vector<fs::path> places = install_places();
  std::stable_sort(made.begin(), made.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  std::vector<fs::path> now, after;
  for (const fs::path& d : made) {
    if (std::none_of(places.begin(), places.end(), [&](const fs::path& p) { return holds(d, p); })) continue;
    (holds(d, install_dir()) ? after : now).push_back(d);
  }
  platform::remove_empty_folders(now);
  if (remove_data) {
    const fs::path app = data_dir();
    const fs::path core = local_app_data_or_public() / "brimlock";
    (void)platform::remove_tree_guarded(app, {app, core});
    (void)platform::remove_tree_guarded(core, {app, core});
  }
  (void)platform::schedule_removal_after_exit(installed_exe_path(), {install_dir(), uninstall_webview_dir()},
                                              kRemovalDelaySecs, after);
}

Status launch_portable() {
  auto cur = platform::current_exe();
  if (!cur) return std::move(cur).error().context("无法获取当前程序路径");
  auto pid = platform::spawn_detached(*cur, {"--portable"});
  if (!pid) return std::move(pid).error().context("启动便携模式失败");
  return {};
}

}  // namespace corvane
