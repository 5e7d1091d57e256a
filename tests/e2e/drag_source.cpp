// A window that offers files as text/uri-list when dragged from, for the drag-and-drop test.
//   ovs-drag-source <path>...
#include <gtk/gtk.h>

#include <string>
#include <vector>

// Shows a GTK window at the screen's top-left whose event box, dragged with the left button,
// offers the command-line paths as file URIs in text/uri-list for a copy. main turns each argument
// into a URI in g_uris before the loop starts, and the drag-data-get handler reads g_uris on each
// drop.
static std::vector<std::string> g_uris;

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    // g_filename_to_uri returns null for a path it rejects, such as a relative one, so that path
    // is left out of the list.
    if (uri) g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sd, guint, guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& u : g_uris) list.push_back(u.data());
                     // gtk_selection_data_set_uris expects a null-terminated array.
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(sd, list.data());
                   }),
                   nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
