#pragma once
// Install location, start at login, and the program as its own per-user
// installer, uninstaller and portable launcher.
#include <filesystem>
#include <optional>
#include <string>

#include "brimlock/error.hpp"
#include "brimlock/json.hpp"

namespace corvane {

// The uninstall entry's key in the per-user key store.
inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane";

// The window's class (WM_CLASS, and the application id on Wayland). The
// launchers name it in StartupWMClass, so docks group the window with them.
inline constexpr const char* kWindowClass = "Corvane";

// Local application data/"Programs"/"Corvane".
std::filesystem::path install_dir();
// install_dir()/"corvane".
std::filesystem::path installed_exe_path();
// install_dir()/"corvane.png", the launchers' icon.
std::filesystem::path installed_icon_path();
// The form in which two paths are compared: canonical when possible, ASCII lower case.
std::string normalize_path_key(const std::filesystem::path& path);
// Whether the running executable is the installed copy. Never fails.
bool is_running_installed();

// On: the entry starts the installed copy as it is, or a copy that is not the
// installed one with --portable (without it, that copy would open the wizard).
brimlock::Status set_auto_start(bool on);
bool auto_start_enabled();
// Removes the start-at-login entry; failures are ignored.
void disable_auto_start();

// Start-menu and desktop launchers; none when the folder is unknown (an
// install that was asked for that launcher then fails).
std::optional<std::filesystem::path> start_menu_shortcut_path();
std::optional<std::filesystem::path> desktop_shortcut_path();
// The uninstall-mode web view's data folder, in the per-user temporary files.
std::filesystem::path uninstall_webview_dir();

struct InstallOptions {
  bool desktop_shortcut = true;
  bool start_menu_shortcut = true;
  bool auto_start = false;
  bool launch_after = true;
};

struct InstallInfo {
  std::string version;
  std::optional<std::string> installed_version;
  bool is_installed = false;
  bool is_running_installed = false;
  std::string install_dir;
  std::string install_exe;
  std::string current_exe;
  bool auto_start = false;
};

InstallInfo install_info();
// The performInstall payload: an object; missing keys take their defaults.
brimlock::Result<InstallOptions> install_options_from_json(const brimlock::json::Value& payload);
brimlock::json::Ordered install_info_to_json(const InstallInfo& info);

// Installs a copy of the running program without its debug information.
brimlock::Result<InstallInfo> perform_install(const InstallOptions& options);
// Never fails; the program's files go once the process has ended.
void perform_uninstall(bool remove_data);
brimlock::Status launch_portable();
// The application's launcher: its menu has "uninstall" (target --uninstall).
brimlock::Status create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target);
// Stops every other process running `exe`. Never fails.
void stop_installed_instances(const std::filesystem::path& exe);

// Seconds the delayed removal waits for the process to end.
inline constexpr unsigned kRemovalDelaySecs = 2;

}  // namespace corvane
