/*
 * Turns the command line into one of three modes and derives from that mode, with no display, the
 * window's title and sizes, their fit to a monitor's work area, the window's centred place, and
 * the web view's data folder. The window code asks window_attributes for sizes, shrinks them with
 * fit_to_work_area, then places the window with centred_position followed by keep_on_work_area.
 * Monitor and work-area figures all come from the caller.
 */
#include "shell/modes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "config.hpp"
#include "install.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

std::string_view mode_name(AppMode mode) {
  switch (mode) {
    case AppMode::Run: return "app";
    case AppMode::Install: return "install";
    case AppMode::Uninstall: return "uninstall";
  }
  // Reached only for a value outside the enum's three cases.
  return "app";
}

AppMode choose_mode(const std::vector<std::string>& args, const std::function<bool()>& running_installed) {
  // Each test looks at every argument before the next test starts.
  auto any_of = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
      const std::string folded = platform::ascii_lower(a);
      return std::find(names.begin(), names.end(), folded) != names.end();
    });
  };
  // Uninstall is tested before Install, so "install --uninstall" still gives Uninstall.
  if (any_of({"--uninstall", "uninstall"})) return AppMode::Uninstall;
  if (any_of({"--install", "install"})) return AppMode::Install;
  if (any_of({"--run", "--portable", "--dev"})) return AppMode::Run;
  // An empty running_installed counts as false, which gives Install.
  return running_installed && running_installed() ? AppMode::Run : AppMode::Install;
}

WindowAttributes window_attributes(AppMode mode) {
  switch (mode) {
    case AppMode::Run: return {"Corvane", 940, 660, 760, 560, true};
    case AppMode::Install: return {"Corvane 安装向导", 520, 460, std::nullopt, std::nullopt, false};
    case AppMode::Uninstall: return {"卸载 Corvane", 470, 330, std::nullopt, std::nullopt, false};
  }
  return window_attributes(AppMode::Run);
}

WindowAttributes fit_to_work_area(WindowAttributes window, int work_width, int work_height,
                                  const FrameExtents& frame) {
  // At least a pixel of page, whatever a frame claims.
  if (work_width > 0) {
    // For example, width 940, a work width of 800 and a frame of 8+8 give min(940, 784) = 784; a
    // min_width of 760 then stays 760.
    window.width = std::min(window.width, std::max(work_width - frame.left - frame.right, 1));
    if (window.min_width) window.min_width = std::min(*window.min_width, window.width);
  }
  if (work_height > 0) {
    window.height = std::min(window.height, std::max(work_height - frame.top - frame.bottom, 1));
    if (window.min_height) window.min_height = std::min(*window.min_height, window.height);
  }
  return window;
}

LogicalPoint centred_position(const std::optional<MonitorInfo>& monitor, double inner_width, double inner_height) {
  MonitorInfo m = monitor.value_or(MonitorInfo{96, 0, 0, 0, 0});
  const double dpi = (std::isfinite(m.dpi) && m.dpi > 0) ? m.dpi : 96.0;
  const double scale = dpi / 96.0;
  const double left = m.x / scale;
  const double top = m.y / scale;
  const double width = m.width / scale;
  const double height = m.height / scale;
  // For example, a 3840x2160 monitor at 192 DPI has scale 2, so it is 1920x1080 logical; an inner
  // 940x660 then goes to (490, 210).
  return {left + std::max(width - inner_width, 0.0) * 0.5, top + std::max(height - inner_height, 0.0) * 0.5};
}

LogicalPoint keep_on_work_area(LogicalPoint at, double outer_width, double outer_height, const LogicalRect& work) {
  auto keep = [](double& pos, double size, double start, double length) {
    // Written as a negation so that a NaN length also changes nothing.
    if (!(length > 0)) return;
    // min before max: when size exceeds length, the start edge wins.
    pos = std::max(std::min(pos, start + length - size), start);
  };
  keep(at.x, outer_width, work.x, work.width);
  keep(at.y, outer_height, work.y, work.height);
  return at;
}

fs::path webview_data_dir(AppMode mode) {
  if (mode == AppMode::Uninstall) return uninstall_webview_dir();
  return data_dir() / "webview2";
}

fs::path prepare_webview_data_dir(AppMode mode) {
  fs::path dir = webview_data_dir(mode);
  (void)platform::create_dirs(dir);
  // Private to the user; a link or a folder of someone else is left alone.
  struct stat st {};
  // lstat does not follow a link, so a link at this path fails S_ISDIR and chmod is never called
  // on it.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    (void)::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace corvane::shell
