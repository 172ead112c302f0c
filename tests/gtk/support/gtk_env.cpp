#include "gtk_env.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <memory>

#include "display.hpp"

namespace corvane::test {

namespace {

bool g_ready = false;

// The default of the XDG spec (the sandbox has already replaced the
// process's own value before any test code runs).
const std::string& system_data_dirs() {
  static const std::string dirs = "/usr/local/share:/usr/share";
  return dirs;
}

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("XDG_DATA_DIRS", system_data_dirs().c_str(), 1);
    xvfb_ = std::make_unique<Xvfb>();
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    // A bus of our own, so that nothing autolaunches a session bus that
    // outlives the test.
    bus_ = std::make_unique<DbusSession>();
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    g_ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(g_ready) << "gtk_init_check failed on " << xvfb_->name();
  }
  void TearDown() override {
    if (g_ready) {
      pump_until([] { return false; }, std::chrono::milliseconds(50));
      if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
    }
    g_ready = false;
    xvfb_.reset();
    bus_.reset();
  }

 private:
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<DbusSession> bus_;
};

}  // namespace

::testing::Environment* gtk_environment() { return ::testing::AddGlobalTestEnvironment(new GtkEnvironment); }

bool gtk_ready() { return g_ready; }

GtkSandbox::GtkSandbox() { ::setenv("XDG_DATA_DIRS", system_data_dirs().c_str(), 1); }

const std::string& session_bus_address() {
  static std::string address;
  if (const char* a = ::getenv("DBUS_SESSION_BUS_ADDRESS")) address = a;
  return address;
}

}  // namespace corvane::test
