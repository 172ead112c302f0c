// The window: attributes per mode, icon, centring, closing, and the loop that
// turns UiQueue messages into page scripts.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <vector>

#include "app_icon.hpp"
#include "shell/gtk/app.hpp"

namespace corvane::shell::gtk {

namespace {

App* g_app = nullptr;  // the one window of the process; UI thread only

// Room for a window manager's frame until it reports the frame it drew
// (logical pixels): a title bar and borders as wide as common ones draw.
constexpr FrameExtents kFrameAllowance{8, 8, 48, 8};

GdkPixbuf* load_window_icon() {
  const auto png = app_icon_png();
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
      icon = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);  // 8-bit RGBA whatever the file held
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// The monitor the window goes on: the one it is on once realized (it has
// not been moved yet), else the primary one.
GdkMonitor* window_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (display && gdk_window) monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
  return monitor;
}

// Centred on the monitor as the inner size goes, then moved as far as it
// takes to keep the whole frame on the work area.
void centre_on_monitor(GtkWindow* window, GdkMonitor* monitor, const WindowAttributes& attributes,
                       const FrameExtents& frame) {
  std::optional<MonitorInfo> info;
  LogicalRect work;
  if (monitor) {
    GdkRectangle geo;
    gdk_monitor_get_geometry(monitor, &geo);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    info = MonitorInfo{96 * scale, geo.x * scale, geo.y * scale, geo.width * scale, geo.height * scale};
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    work = LogicalRect{double(area.x), double(area.y), double(area.width), double(area.height)};
  }
  LogicalPoint at = centred_position(info, attributes.width, attributes.height);
  at = keep_on_work_area(at, attributes.width + frame.left + frame.right,
                         attributes.height + frame.top + frame.bottom, work);
  gtk_window_move(window, static_cast<int>(at.x), static_cast<int>(at.y));
}

// The first `count` items of a window's property of format 32 (they arrive
// as longs); none when it is missing or shorter.
std::optional<std::vector<long>> long_property(GdkWindow* window, const char* name, const char* type,
                                               std::size_t count) {
  if (!window) return std::nullopt;
  GdkAtom actual = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(window, gdk_atom_intern(name, FALSE), gdk_atom_intern(type, FALSE), 0, glong(count * 4), FALSE,
                        &actual, &format, &length, &data))
    return std::nullopt;
  std::optional<std::vector<long>> items;
  if (data && format == 32 && length >= gint(count * sizeof(long))) {
    const long* p = reinterpret_cast<const long*>(data);
    items.emplace(p, p + count);
  }
  g_free(data);
  return items;
}

// A window manager runs on the window's screen (its check window is named on
// the root window), so the window gets a frame.
bool window_manager_runs(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return screen && long_property(gdk_screen_get_root_window(screen), "_NET_SUPPORTING_WM_CHECK", "WINDOW", 1);
}

// The frame the window manager says it drew around the window
// (_NET_FRAME_EXTENTS, in the screen's pixels) in logical pixels, rounded
// up; none until it says so.
std::optional<FrameExtents> reported_frame(GdkWindow* window) {
  auto px = long_property(window, "_NET_FRAME_EXTENTS", "CARDINAL", 4);
  if (!px) return std::nullopt;
  const long scale = std::max(gdk_window_get_scale_factor(window), 1);
  auto logical = [&](long v) { return int((std::clamp(v, 0L, 10000L) + scale - 1) / scale); };
  return FrameExtents{logical((*px)[0]), logical((*px)[1]), logical((*px)[2]), logical((*px)[3])};
}

gboolean on_drain(gpointer) {
  if (g_app) g_app->drain();
  return G_SOURCE_REMOVE;
}

// A drain on the UI thread's next turn.
void drain_soon() { g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, nullptr, nullptr); }

gboolean on_terminate(gpointer) {
  if (g_app) g_app->close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkWindow* app_window() { return g_app ? GTK_WINDOW(g_app->window()) : nullptr; }

UiQueue::Wake gtk_wake() {
  return drain_soon;
}

brimlock::Result<std::unique_ptr<App>> App::build(AppParts parts) {
  std::unique_ptr<App> app(new App(std::move(parts)));
  if (auto st = app->build_window(); !st) return std::move(st).error();
  if (auto st = app->build_view(); !st) return std::move(st).error();
  gtk_widget_show_all(app->window_);
  g_app = app.get();
  // Messages posted before the window existed (engine start-up events).
  drain_soon();
  // Asked to end (and SIGHUP: the session ends): what the close button does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate, nullptr);
  return app;
}

App::~App() {
  if (reload_source_) g_source_remove(reload_source_);
  if (g_app == this) g_app = nullptr;
}

brimlock::Status App::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return brimlock::Error("failed to create window");
  GtkWindow* w = GTK_WINDOW(window_);
  attributes_ = window_attributes(parts_.mode);
  gtk_window_set_title(w, std::string(attributes_.title).c_str());
  gtk_window_set_resizable(w, attributes_.resizable);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<App*>(self)->close();
                     return TRUE;  // the loop's end takes the window with it
                   }),
                   this);
  // The window manager reports its frame once it has framed the window.
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventProperty* event, gpointer self) -> gboolean {
                     if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
                       static_cast<App*>(self)->frame_reported();
                     return FALSE;
                   }),
                   this);
  gtk_widget_realize(window_);
  if (auto frame = reported_frame(gtk_widget_get_window(window_))) {
    frame_ = *frame;
    frame_known_ = true;
  } else if (window_manager_runs(window_)) {
    frame_ = kFrameAllowance;
  }
  fit_window();
  return {};
}

void App::fit_window() {
  GtkWindow* w = GTK_WINDOW(window_);
  // No taller or wider than the monitor's work area with the frame: at a
  // large scale the mode's size can exceed the screen, and a minimum size
  // would keep it so.
  attributes_ = window_attributes(parts_.mode);
  GdkMonitor* monitor = window_monitor(w);
  if (monitor) {
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    attributes_ = fit_to_work_area(attributes_, work.width, work.height, frame_);
  }
  gtk_window_set_default_size(w, attributes_.width, attributes_.height);
  if (gtk_widget_get_visible(window_)) gtk_window_resize(w, attributes_.width, attributes_.height);
  if (view_ && !attributes_.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view_), attributes_.width, attributes_.height);
  if (attributes_.min_width && attributes_.min_height) {
    GdkGeometry hints{};
    hints.min_width = *attributes_.min_width;
    hints.min_height = *attributes_.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  centre_on_monitor(w, monitor, attributes_, frame_);
}

void App::frame_reported() {
  // The frame the window first shows with; later changes (a maximised
  // window's, say) leave the size and place the user gave it alone.
  if (frame_known_ || closing_) return;
  auto frame = reported_frame(gtk_widget_get_window(window_));
  if (!frame) return;
  frame_known_ = true;
  if (*frame == frame_) return;
  frame_ = *frame;
  fit_window();
}

void App::run() {
  if (!closing_) gtk_main();
}

void App::close() {
  if (closing_) return;
  closing_ = true;
  if (parts_.engine) parts_.engine->shutdown();
  if (parts_.ui) parts_.ui->close();
  // Gone from the screen at once, whatever the process still finishes.
  if (window_) gtk_widget_hide(window_);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void App::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void App::drain() {
  if (!parts_.ui || closing_) return;
  feed_.add(parts_.ui->take_all());
  PageFeed::Step step;
  try {
    step = feed_.step();
  } catch (const std::bad_alloc&) {
    // Out of memory inside a GLib callback: what is not handed out yet stays
    // queued for the next turn.
    std::fprintf(stderr, "page scripts held back (out of memory)\n");
    drain_soon();
    return;
  }
  for (const std::string& script : step.scripts) evaluate(script);
  if (step.close) {
    close();
    return;
  }
  // The rest of a long message in the next step, after the loop's other work.
  if (step.more) drain_soon();
}

}  // namespace corvane::shell::gtk
