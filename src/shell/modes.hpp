#pragma once
// The process's mode, chosen once from the command line, and what follows
// from it without a display: the window's attributes, where the window goes
// on its monitor, and the web view's data folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

enum class AppMode { Run = 0, Install = 1, Uninstall = 2 };

// "app", "install" or "uninstall" (the page's name for the mode).
std::string_view mode_name(AppMode mode);

// The arguments after the program name. Each argument is compared whole,
// ignoring ASCII case only: "--uninstall"/"uninstall" anywhere wins over
// "--install"/"install", which wins over "--run"/"--portable"/"--dev";
// without any of them, Run when running_installed() says so, else Install.
// running_installed is only called in that last case.
AppMode choose_mode(const std::vector<std::string>& args, const std::function<bool()>& running_installed);

// A window's title, size and limits: its inner size (the frame is not
// counted), its minimum inner size, and whether the user may resize it.
struct WindowAttributes {
  std::string_view title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  std::optional<int> min_width;  // Run mode only
  std::optional<int> min_height;
  bool resizable = false;
};
WindowAttributes window_attributes(AppMode mode);

// The frame a window manager puts around the window, logical pixels.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

// The window's inner size made no larger than the monitor's work area
// (logical pixels) less the frame, so that the whole window with its frame
// is on the screen at any scale, and its minimum size no larger than that
// inner size, so that the user can shrink it to fit; the page scrolls where
// it must. Sizes that fit stay as they are; a work area that is not positive
// changes nothing.
WindowAttributes fit_to_work_area(WindowAttributes window, int work_width, int work_height,
                                  const FrameExtents& frame = {});

// A monitor as the window system reports it: its whole rectangle (not the
// work area) in physical pixels and its DPI (96 = scale 1). With GDK, pass
// the geometry times the scale factor and 96 x the scale factor.
struct MonitorInfo {
  double dpi = 96;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
struct LogicalPoint {
  double x = 0;
  double y = 0;
};
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
// The window's outer top-left corner, in logical units, that centres an inner
// size on the monitor; never left of or above the monitor's corner. A DPI that
// is not positive counts as 96; no monitor counts as a zero rectangle.
LogicalPoint centred_position(const std::optional<MonitorInfo>& monitor, double inner_width,
                              double inner_height);
// The outer top-left corner `at` moved no further than it takes to put the
// whole outer size (the frame included) inside the work area; an outer size
// larger than the work area goes to its left or top edge. A work area that is
// not positive changes nothing.
LogicalPoint keep_on_work_area(LogicalPoint at, double outer_width, double outer_height, const LogicalRect& work);

// The web view's data folder: "webview2" in the app data folder (the name
// the data already on disk is under), or in Uninstall mode a per-user folder
// outside everything the uninstaller removes (under $XDG_RUNTIME_DIR, else
// the user's cache folder; never shared /tmp).
std::filesystem::path webview_data_dir(AppMode mode);
// Creates webview_data_dir(mode) with its parents, the last one private
// (0700). Failures are ignored: the web view reports its own.
std::filesystem::path prepare_webview_data_dir(AppMode mode);

}  // namespace corvane::shell
