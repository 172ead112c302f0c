/*
 * Maps the start-at-login calls onto one XDG autostart launcher file in the user's config folder.
 * Every call resolves entry_path first and fails with ENOENT when no config folder is known.
 * Writing builds the text with launcher_text, reading takes back its Exec text, and deleting
 * unlinks the file.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace corvane::platform::autostart {

namespace fs = std::filesystem;
using brimlock::Status;

std::optional<fs::path> entry_path() {
  auto cfg = config_home();
  if (!cfg) return std::nullopt;
  return *cfg / "autostart" / "Corvane.desktop";
}

Status open_run_key() {
  auto p = entry_path();
  if (!p) return os_error(ENOENT);
  return create_dirs(p->parent_path());
}

Status write_run_value(const fs::path& exe, const std::vector<std::string>& args) {
  auto p = entry_path();
  if (!p) return os_error(ENOENT);
  Launcher l;
  l.name = "Corvane";
  l.exec = exe;
  l.args = args;
  BRIMLOCK_TRY(std::string text, launcher_text(l));
  // Mode 0644: an autostart entry is read, not executed, unlike the 0755 launchers.
  return write_file_atomic(*p, text, 0644);
}

Status delete_run_value() {
  auto p = entry_path();
  if (!p) return os_error(ENOENT);
  if (::unlink(p->c_str()) != 0) return os_error(errno);
  return {};
}

std::optional<std::string> read_run_value() {
  auto p = entry_path();
  if (!p) return std::nullopt;
  return read_launcher_exec(*p);
}

}  // namespace corvane::platform::autostart
