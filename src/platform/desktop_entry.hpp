#pragma once
// Desktop Entry files: launchers (the start menu and the desktop) and the
// autostart entry that starts the program at login.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/error.hpp"

namespace corvane::platform {

// One Exec argument quoted by the Desktop Entry rules: inside double quotes,
// '"', '`', '$' and '\' get a backslash, '%' is doubled, and the result is
// escaped again as a string value ('\' doubled). Fails (EINVAL/EILSEQ) for
// text that cannot be written into a desktop file: control characters or
// invalid UTF-8.
brimlock::Result<std::string> exec_quote(std::string_view arg);

// An entry of the launcher's menu ([Desktop Action id]): the launcher's
// program run with `args`.
struct LauncherAction {
  std::string id;
  std::string name;
  std::vector<std::string> args;
};

struct Launcher {
  std::string name;
  std::string comment;                      // empty: no Comment line
  std::filesystem::path exec;               // the program
  std::vector<std::string> args;            // and its arguments
  std::optional<std::filesystem::path> dir;  // working folder (Path=)
  std::optional<std::filesystem::path> icon;
  std::string categories;  // e.g. "Network;FileTransfer;"; empty: none
  std::string wm_class;    // StartupWMClass; empty: none
  std::vector<LauncherAction> actions;
};

// The file's text.
brimlock::Result<std::string> launcher_text(const Launcher& l);
// Writes it through a temporary file (mode 0755: desktops launch only
// executable launchers from the desktop folder).
brimlock::Status write_launcher(const std::filesystem::path& file, const Launcher& l);

// The Exec value of a launcher file, its string escapes undone; none when the
// file cannot be read, has no [Desktop Entry] Exec, or is marked Hidden=true.
std::optional<std::string> read_launcher_exec(const std::filesystem::path& file);

}  // namespace corvane::platform
