#pragma once
// The one window of the process with its web view, and the GTK loop that
// drains the UiQueue into the page. Built and run on the main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "brimlock/error.hpp"
#include "engine/engine.hpp"
#include "shell/desktop.hpp"
#include "shell/modes.hpp"
#include "shell/page_feed.hpp"
#include "shell/ui_queue.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace corvane::shell::gtk {

// The page's address: the custom scheme with a fixed host.
inline constexpr const char* kAppOrigin = "corvane://app";
inline constexpr const char* kStartUri = "corvane://app/index.html";

// True for addresses of the app's own page (corvane://app/...). The bridge
// answers only these, and the view navigates nowhere else.
bool is_app_uri(std::string_view uri);

struct AppParts {
  AppMode mode = AppMode::Run;
  std::shared_ptr<engine::Engine> engine;  // Run mode only
  std::shared_ptr<UiQueue> ui;
  std::shared_ptr<Desktop> desktop;
  // Called once the view exists (the window tests' build hooks in here).
  void (*on_view_built)(WebKitWebView*) = nullptr;
};

// The process's app window once built, else null; UI thread only. Dialogs
// are transient for it.
GtkWindow* app_window();

// The UiQueue's wake function: schedules a drain on the GTK loop.
UiQueue::Wake gtk_wake();

class App {
 public:
  // Builds the window (invisible), the web view inside it, then shows the
  // window. Fails with "failed to create window" or "failed to build the
  // WebKitGTK web view".
  static brimlock::Result<std::unique_ptr<App>> build(AppParts parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the loop until the window closes (close button, Close, SIGTERM,
  // SIGINT, SIGHUP).
  void run();
  // Shuts the engine down, ends the queue, hides the window and leaves the
  // loop; UI thread.
  void close();

  // The page's web process died: load the app's page again (after a pause
  // when it died right after the last such load). UI thread.
  void page_gone();

  WebKitWebView* view() const { return view_; }
  GtkWidget* window() const { return window_; }
  void evaluate(const std::string& script);
  // Drains the UiQueue into the page, a step at a time (PageFeed); the loop
  // calls it after a wake.
  void drain();

 private:
  explicit App(AppParts parts) : parts_(std::move(parts)) {}
  brimlock::Status build_window();
  brimlock::Status build_view();
  // Sizes and places the window for its monitor's work area and frame_.
  void fit_window();
  // The window manager set the window's frame extents.
  void frame_reported();

  AppParts parts_;
  PageFeed feed_{gtk_wake()};
  WindowAttributes attributes_;  // the mode's size and limits, fitted to its monitor
  // The window manager's frame: none without one, an allowance until it
  // reports the frame it drew (frame_known_), then that frame.
  FrameExtents frame_;
  bool frame_known_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closing_ = false;
  bool reload_pending_ = false;
  unsigned reload_source_ = 0;  // the pending reload's GLib source, removed with the App
  std::int64_t last_reload_us_ = 0;  // monotonic
};

}  // namespace corvane::shell::gtk
