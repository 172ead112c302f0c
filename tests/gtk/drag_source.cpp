// A window to drag files from, for the drag-and-drop test: a 150x150 window
// at the screen's top-left corner that offers the given files as text/uri-list.
#include <gtk/gtk.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Static so that the captureless drag-data-get callback, converted to a plain function pointer,
  // can reach the list without a capture.
  static std::vector<std::string> uris;
  for (int i = 1; i < argc; ++i) {
    gchar* u = g_filename_to_uri(argv[i], nullptr, nullptr);
    // Arguments GLib cannot turn into a file URI, such as relative paths, are skipped rather than
    // offered.
    if (u) uris.emplace_back(u);
    g_free(u);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  // The label has no window of its own for button events, so the event box is the drag source.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     // The URI list must end with a null pointer; the pointers borrow the strings
                     // in uris.
                     std::vector<gchar*> list;
                     for (auto& u : uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   nullptr);
  // Closing the window ends gtk_main, so the process exits with status 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
