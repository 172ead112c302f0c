// "Show in folder". A received file must never be opened or run from here, so
// a file is only ever selected by the file manager (FileManager1.ShowItems);
// what is handed to xdg-open is always a folder, as an argument vector.
#include <gio/gio.h>

#include "platform/process.hpp"
#include "shell/gtk/desktop.hpp"

namespace corvane::shell::gtk {

namespace fs = std::filesystem;

namespace {

// Calls org.freedesktop.FileManager1.<method>([uri], ""); false when the bus
// has no file manager or the call failed before reaching one.
bool file_manager_call(const char* method, const fs::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  // A file manager that is still starting may answer late and show the item
  // anyway; opening the folder as well would show it twice.
  const bool late = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&err);
  return late;
}

void open_folder(const fs::path& folder) {
  if (file_manager_call("ShowFolders", folder)) return;
  gchar* xdg_open = g_find_program_in_path("xdg-open");
  if (!xdg_open) return;
  (void)platform::spawn_detached(xdg_open, {folder.string()});
  g_free(xdg_open);
}

}  // namespace

void open_in_explorer(const fs::path& given) {
  if (!given.is_absolute()) return;
  fs::path path = given.lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (fs::is_directory(st)) return open_folder(path);
  if (fs::exists(st)) {
    if (!file_manager_call("ShowItems", path) && path.has_parent_path()) open_folder(path.parent_path());
    return;
  }
  if (path.has_parent_path() && path.parent_path() != path && fs::is_directory(path.parent_path(), ec))
    open_folder(path.parent_path());
}

}  // namespace corvane::shell::gtk
