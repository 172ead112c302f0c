// The window: attributes per mode, icon, centring, closing, and the loop that
// turns UiQueue messages into page scripts.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <new>

#include "app_icon.hpp"
#include "shell/gtk/app.hpp"

namespace corvane::shell::gtk {

namespace {

App* g_app = nullptr;  // the one window of the process; UI thread only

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

void centre_on_monitor(GtkWindow* window, GdkMonitor* monitor, const WindowSpec& spec) {
  std::optional<MonitorInfo> info;
  if (monitor) {
    GdkRectangle geo;
    gdk_monitor_get_geometry(monitor, &geo);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    info = MonitorInfo{96 * scale, geo.x * scale, geo.y * scale, geo.width * scale, geo.height * scale};
  }
  const LogicalPoint at = centred_position(info, spec.width, spec.height);
  gtk_window_move(window, static_cast<int>(at.x), static_cast<int>(at.y));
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
  spec_ = window_spec(parts_.mode);
  gtk_window_set_title(w, std::string(spec_.title).c_str());
  gtk_window_set_resizable(w, spec_.resizable);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<App*>(self)->close();
                     return TRUE;  // the loop's end takes the window with it
                   }),
                   this);
  gtk_widget_realize(window_);
  // No taller or wider than the monitor's work area: at a large scale the
  // specified size can exceed the screen, and a minimum size would keep it so.
  GdkMonitor* monitor = window_monitor(w);
  if (monitor) {
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    spec_ = fit_to_work_area(spec_, work.width, work.height);
  }
  gtk_window_set_default_size(w, spec_.width, spec_.height);
  if (spec_.min_width && spec_.min_height) {
    GdkGeometry hints{};
    hints.min_width = *spec_.min_width;
    hints.min_height = *spec_.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  centre_on_monitor(w, monitor, spec_);
  return {};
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
