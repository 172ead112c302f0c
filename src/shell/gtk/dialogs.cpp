// File choosers shown with gtk_widget_show and answered through their
// "response" signal: gtk_dialog_run would spin a nested loop on the UI thread,
// inside which the window's close request would be handled too late.
#include <gtk/gtk.h>

#include "shell/gtk/app.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/ui_thread.hpp"

namespace corvane::shell::gtk {

namespace fs = std::filesystem;

namespace {

using Paths = std::vector<fs::path>;

// One chooser's settings, moved into the UI-thread lambda; `start` is the folder the dialog opens
// in, or none for its default place.
struct Chooser {
  std::string title;
  GtkFileChooserAction action;
  const char* accept_label;
  bool multiple;
  std::optional<fs::path> start;
};

// Blocks the calling thread until the dialog is answered. The dialog is built on the UI thread by
// start_on_ui, and the "response" handler fulfils the promise with the chosen paths. Called on the
// UI thread itself, future.get() would wait for an idle source that the same thread never gets to
// run.
Paths choose(Chooser spec) {
  auto future = start_on_ui<Paths>([spec = std::move(spec)](std::shared_ptr<std::promise<Paths>> p) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.c_str(), app_window(), spec.action, "取消",
                                                    GTK_RESPONSE_CANCEL, spec.accept_label,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (spec.start) gtk_file_chooser_set_current_folder(chooser, spec.start->c_str());
    // The shared promise is boxed on the heap so GLib can carry it as user data. The destroy
    // notify deletes the box once the handler is disconnected, which happens when the dialog is
    // destroyed.
    auto* boxed = new std::shared_ptr<std::promise<Paths>>(std::move(p));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          // Resetting this shared_ptr marks the promise as answered, so both the handler and the
          // destroy notify check it before setting a value.
          auto& promise = *static_cast<std::shared_ptr<std::promise<Paths>>*>(data);
          Paths out;
          // Any response other than accept, such as cancel or closing the window, leaves `out`
          // empty.
          if (response == GTK_RESPONSE_ACCEPT) {
            // The list and its strings belong to the caller: each name is copied into a path and
            // then freed.
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* it = names; it; it = it->next) {
              out.emplace_back(static_cast<const char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(names);
          }
          // A second response (none is expected once destroyed) must not
          // fulfil the promise twice.
          if (promise) {
            promise->set_value(std::move(out));
            promise.reset();
          }
          // Destroying the dialog disconnects the handler and so runs the destroy notify. The
          // promise is already reset by then, so the notify only deletes the box.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed,
        [](gpointer data, GClosure*) {
          auto* promise = static_cast<std::shared_ptr<std::promise<Paths>>*>(data);
          // Destroyed without an answer: the same as cancelling.
          if (*promise) (*promise)->set_value({});
          delete promise;
        },
        GConnectFlags(0));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return future.get();
}

}  // namespace

Paths pick_files() {
  return choose({kPickFilesTitle, GTK_FILE_CHOOSER_ACTION_OPEN, "打开", true, std::nullopt});
}

Paths pick_folders() {
  return choose({kPickFoldersTitle, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择文件夹", true, std::nullopt});
}

std::optional<fs::path> pick_save_dir(const std::string& title, const std::optional<fs::path>& start) {
  std::optional<fs::path> from;
  std::error_code ec;
  // A start that is not an existing folder is dropped, and so is one whose check fails (the error
  // goes into `ec`). The chooser then opens in its default place.
  if (start && fs::is_directory(*start, ec)) from = start;
  Paths chosen = choose({title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择文件夹", false, from});
  // Single selection gives at most one path, so cancelling yields none and accepting yields the
  // front.
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

}  // namespace corvane::shell::gtk
