// The peer of the start-up benchmark: a bare WebKitGTK window that loads a page and prints
// "PAINTED <json>" when the page says it has painted; it echoes the page's "echo"
// messages natively. With "--root <folder>" it serves that folder under
// bare://localhost/ (plain files, no policy, no bridge) and copies the page's console to
// standard output, so that it can show the player's own page as the player does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

const char* g_root = nullptr;

const char* mime_for(const std::string& path) {
  auto ends = [&](const char* e) {
    std::string x(e);
    return path.size() >= x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json") || ends(".webmanifest")) return "application/json";
  if (ends(".wasm")) return "application/wasm";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve_file(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path.back() == '/') path += "index.html";
  std::string file = std::string(g_root) + path;
  gchar* data = nullptr;
  gsize len = 0;
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &data, &len, nullptr)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GInputStream* s = g_memory_input_stream_new_from_data(data, static_cast<gssize>(len), g_free);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(len), mime_for(path));
  g_object_unref(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--root") {
    g_root = argv[2];
    argv[2] = argv[3];
    argv[1] = argv[2];
    argc = 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--root <folder>] <uri>\n", argv[0]);
    return 2;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (g_root) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, "bare", serve_file, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "bare");
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  g_signal_connect(ucm, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                     char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                     std::printf("PAINTED %s\n", s);
                     std::fflush(stdout);
                     g_free(s);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
                     webkit_script_message_reply_return_value(reply, v);
                     return TRUE;
                   }),
                   nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The player's page in the player's window size; the demo page in a small one.
  gtk_window_set_default_size(GTK_WINDOW(win), g_root ? 1280 : 640, g_root ? 760 : 400);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  if (g_root)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                TRUE);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
