// The shell over GTK 3 and WebKitGTK 4.1: the window, the asset and command schemes,
// the page bridge, events, dialogs, drag-and-drop and the single-instance hand-over.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "platform/thread.h"
#include "shell/bridge_js.h"
#include "shell/gtk_ui.h"
#include "shell/gtk_window.h"
#include "shell/instance.h"
#include "shell/shell.h"

namespace shell {

namespace {

// Pages and requests are compared against this origin with a trailing '/' appended, so another
// host that merely begins with it does not match.
constexpr const char* kAssetOrigin = "ovs://localhost";
// The shell answers this command itself in run_command, ahead of the application's invoke handler.
constexpr const char* kDialogOpen = "plugin:dialog|open";

// Called with arguments, never with text pasted into the script.
constexpr const char* kDeliverBody =
    "if (window.__OVS_DELIVER__) window.__OVS_DELIVER__(kind, name, JSON.parse(payload));";

// The page side of the bridge (bridge.js, packed at build time) with this run's key.
std::string bridge_script(const std::string& key) {
  // Only the first "@KEY@" (five characters) is replaced by this run's key.
  std::string s = kBridgeScript;
  auto at = s.find("@KEY@");
  s.replace(at, 5, key);
  return s;
}

// g_signal_connect takes a generic GCallback. Each lambda is turned into a plain function pointer
// with unary + and cast here, so its parameters must match the signal's real signature exactly.
template <class F>
GCallback cb(F* f) {
  return reinterpret_cast<GCallback>(f);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads in 64 KiB steps, growing the buffer before each read and trimming it back to what arrived.
// It stops at end of stream (0) or on an error (negative) and keeps the bytes read so far. A null
// stream gives an empty body.
std::vector<std::uint8_t> read_stream(GInputStream* in) {
  std::vector<std::uint8_t> out;
  if (!in) return out;
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    size_t at = out.size();
    out.resize(at + kChunk);
    gssize n = g_input_stream_read(in, out.data() + at, kChunk, nullptr, nullptr);
    out.resize(at + static_cast<size_t>(std::max<gssize>(n, 0)));
    if (n <= 0) break;
  }
  out.shrink_to_fit();
  return out;
}

// The body of a command request, read by the command's worker (GIO reads a stream from
// any one thread at a time; its async reads do the same on GLib's own threads). The last
// reference is dropped on the UI thread, where the request lives.
class WebBodyStream final : public BodyStream {
 public:
  // Takes over one reference to the stream, which the destructor releases.
  explicit WebBodyStream(GInputStream* in) : in_(in) {}
  ~WebBodyStream() override {
    GInputStream* in = in_;
    // Once the UI loop has stopped, nothing posted would run, so the reference is released on the
    // spot.
    if (ui::on_ui_thread() || !ui::loop_alive()) g_object_unref(in);
    else ui::post([in] { g_object_unref(in); });
  }
  // A return of 0 means the body has ended. A GIO error becomes its message text.
  std::expected<std::size_t, std::string> read(std::uint8_t* into, std::size_t size) override {
    GError* error = nullptr;
    gssize n = g_input_stream_read(in_, into, size, nullptr, &error);
    if (n < 0) {
      std::string text = error ? error->message : "read failed";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  GInputStream* in_;
};

// Finishes a scheme request with a status, headers and a body. UI thread only.
void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // The body moves to a heap string that the GBytes owns. The string is deleted when the last
  // reference to the bytes goes, which can be after finish returns, since the response stream
  // still reads from it.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Any status not listed here, including 400, is labeled "Bad Request".
  const char* reason = status == 200   ? "OK"
                       : status == 204 ? "No Content"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                       : status == 405 ? "Method Not Allowed"
                                       : "Bad Request";
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
  // The response's MIME type takes no parameters; the full value goes in the header.
  std::string base = content_type.substr(0, content_type.find(';'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // For example, "application/json; charset=utf-8" sets the MIME type "application/json", while
  // the Content-Type header carries the whole value.
  webkit_uri_scheme_response_set_content_type(resp, base.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // Only this function's own references are dropped. The finished request keeps what it still
  // needs.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every answer of the ipc scheme carries these headers. Cross-origin use is limited to the asset
// origin, a preflight may be cached for 600 seconds, and answers are never cached.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", kAssetOrigin},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Max-Age", "600"},
          {"Cache-Control", "no-store"}};
}

// A URI that is not a local file gives an empty string, which the drop handler skips.
std::string uri_list_path(const char* uri) {
  gchar* p = g_filename_from_uri(uri, nullptr, nullptr);
  if (!p) return {};
  std::string out = p;
  g_free(p);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Builder::Impl {
  App app;
  std::string key;
  SecondInstanceHandler on_second;
  bool dialogs = false;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  SetupHook setup_hook;
  std::function<void(const App&)> on_crash;

  Context ctx;
  // A const copy of ctx taken in run. Asset workers read it through shared ownership instead of
  // touching ctx on the UI thread.
  std::shared_ptr<const Context> shared_ctx;  // what worker threads read
  std::string start_uri;
  // Scheme requests that arrive before the view exists need the key, so it is made when the
  // Builder is constructed.
  std::string script_hash;
  bool automation = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<gtk::GtkWin> win;
  // Present only while this process holds the single-instance claim.
  std::unique_ptr<instance::Server> instance;
  int exit_code = 0;

  // Drag-and-drop of files.
  std::vector<std::string> drag_paths;
  // drag_active is true once a drag's paths are known. leave_source is the pending leave timer, 0
  // when none.
  bool drag_active = false;
  bool drag_dropped = false;
  guint leave_source = 0;

  // The last size and position reported to the window-event hook.
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1, last_scale = -1;

  // Everything below runs on the UI thread. The GTK and WebKit objects are used only there.
  void deliver(const char* kind, std::string_view name, const std::string& payload_json);
  // Events are dropped until a window handler is set and the GtkWin exists.
  void window_event_out(WindowEvent& ev) {
    if (window_event && win) window_event(win, ev);
  }
  void create_window();
  void setup_window();
  void create_view();
  void wire_view_events();
  void wire_window_events();
  void wire_drag_drop();
  void on_asset(WebKitURISchemeRequest* req);
  void on_ipc(WebKitURISchemeRequest* req);
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void run_command(Invoke& inv);
  void dialog_open(Invoke& inv);
};

namespace {
// Set by run for the life of the main loop and cleared after it. Static callbacks (emit, window
// lookup, message_box) reach the shell only through it and do nothing while it is null.
Builder::Impl* g_impl = nullptr;  // the one running shell (UI thread)
}

// Sends only to a page on the asset origin. The three values are passed as arguments named kind,
// name and payload, so the payload text never becomes script source. The call's result is not
// awaited.
void Builder::Impl::deliver(const char* kind, std::string_view name, const std::string& payload_json) {
  if (!view) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !starts_with(uri, std::string(kAssetOrigin) + "/")) return;
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "kind", "s", kind);
  std::string n(name);
  g_variant_dict_insert(&d, "name", "s", n.c_str());
  g_variant_dict_insert(&d, "payload", "s", payload_json.c_str());
  GVariant* args = g_variant_dict_end(&d);
  webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// The URI is parsed with encoding kept, then the path alone is percent-decoded. After decoding, a
// host other than localhost, a path not starting with '/', or a decoded NUL all give 404. A path
// ending in '/' serves that directory's index.html.
void Builder::Impl::on_asset(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host, path;
  if (parsed) {
    host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
    g_uri_unref(parsed);
  }
  path = platform::percent_decode(path);
  if (host != "localhost" || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    finish(req, 404, "text/plain; charset=utf-8", "not found", {});
    return;
  }
  if (path.back() == '/') path += "index.html";
  // The request must outlive this call, since it is finished later from the UI thread. done
  // releases this reference.
  g_object_ref(req);
  // Decompression of a large file must not hold the UI thread.
  std::shared_ptr<const Context> c = shared_ctx;
  auto started = platform::spawn_detached("asset", [req, path, c] {
    std::optional<Asset> a;
    try {
      // A missing asset callback or a null result gives 404, as does an exception, which is
      // logged.
      if (c->asset) a = c->asset(path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvellascope: asset %s: %s\n", path.c_str(), e.what());
    }
    auto done = [req, a = std::move(a), c]() mutable {
      if (!a) {
        finish(req, 404, "text/plain; charset=utf-8", "not found", {});
      } else {
        // Every asset is sent with nosniff. Only HTML answers get the content-security policy,
        // made from the configured policy plus the global and page script hashes.
        std::vector<std::pair<std::string, std::string>> headers = {{"X-Content-Type-Options", "nosniff"}};
        if (starts_with(a->mime, "text/html"))
          headers.emplace_back("Content-Security-Policy", compose_csp(c->csp, c->global_hashes, a->page_hashes));
        finish(req, 200, a->mime, std::move(a->bytes), headers);
      }
      g_object_unref(req);
    };
    // The answer is posted back only while the UI loop runs, because finish must run on the UI
    // thread.
    if (ui::loop_alive()) ui::post(std::move(done));
  });
  // When the worker cannot be started, the request is answered 404 right away and its reference is
  // released here.
  if (!started) {
    std::fprintf(stderr, "orvellascope: asset %s: %s\n", path.c_str(), started.error().c_str());
    finish(req, 404, "text/plain; charset=utf-8", "not found", {});
    g_object_unref(req);
  }
}

void Builder::Impl::on_ipc(WebKitURISchemeRequest* req) {
  IpcRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  // A request without a method counts as GET, which decode_ipc refuses with 405 once the key has
  // passed.
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(req);
  if (std::getenv("OVS_TRACE")) std::fprintf(stderr, "ovs: ipc %s %s\n", r.method.c_str(), r.uri.c_str());
  // A CORS preflight is answered 204 with the CORS headers, before any key check.
  if (r.method == "OPTIONS") {
    finish(req, 204, "text/plain", "", cors_headers());
    return;
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          static_cast<IpcRequest*>(data)->headers.emplace_back(name, value);
        },
        &r);
  }
  // A raw body (up to 2 GB) is not read here: the command reads it on its worker.
  bool raw = false;
  // The last Content-Type header decides. Parameters are cut and the media type is trimmed and
  // lower-cased before comparing.
  for (const auto& [name, value] : r.headers)
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      std::string media = value.substr(0, value.find(';'));
      gchar* plain = g_strstrip(g_ascii_strdown(media.c_str(), -1));
      raw = std::strcmp(plain, "application/octet-stream") == 0;
      g_free(plain);
    }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  // A JSON body is read whole on the UI thread. A raw body stays a stream until the command is
  // known.
  if (body && !raw) {
    r.body = read_stream(body);
    g_object_unref(body);
    body = nullptr;
  }
  auto inv = decode_ipc(std::move(r), key);
  if (!inv) {
    if (body) g_object_unref(body);
    finish(req, inv.error().status, "text/plain; charset=utf-8", inv.error().text, cors_headers());
    return;
  }
  // The raw stream goes to the command's worker only when decode_ipc marked the invocation raw.
  // Otherwise its reference is dropped here, and on refusal above as well.
  if (body && inv->is_raw()) inv->body_stream = std::make_shared<WebBodyStream>(body);
  else if (body) g_object_unref(body);
  g_object_ref(req);
  inv->app = app;
  // The resolver may be called from any thread, so the answer is finished on the UI thread. A
  // success is 200 JSON, a failure 400 text. Both carry the CORS headers and release the reference
  // taken just above.
  inv->resolver = Resolver([req](Answer a) {
    auto done = [req, a = std::move(a)]() {
      if (a) finish(req, 200, "application/json", *a, cors_headers());
      else finish(req, 400, "text/plain; charset=utf-8", a.error(), cors_headers());
      g_object_unref(req);
    };
    if (ui::on_ui_thread()) done();
    else ui::post(std::move(done));
  });
  run_command(*inv);
}

// A JSON command through WebKit's message-with-reply channel: one message each way where
// a scheme request costs a request, a response and a body. The message is the array
// [key, command, argument text]; it passes the same checks as a scheme request. The
// reply is one string: "1" and the JSON answer, or "0" and the error text.
void Builder::Impl::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Each reply is one string whose first character is the status ('1' or '0'), followed by the
  // answer or the error.
  JSCContext* jctx = jsc_value_get_context(message);
  auto send = [](WebKitScriptMessageReply* r, JSCContext* c, char status, const std::string& text) {
    std::string out(1, status);
    out += text;
    GBytes* b = g_bytes_new(out.data(), out.size());
    JSCValue* v = jsc_value_new_string_from_bytes(c, b);
    g_bytes_unref(b);
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // A page on another origin, or a message that is not an array, gets the same refusal text as a
  // wrong key.
  if (!uri || !starts_with(uri, std::string(kAssetOrigin) + "/") || !jsc_value_is_array(message))
    return send(reply, jctx, '0', "invalid bridge key");
  // A missing element or one that is not a string gives nullopt. Strings are taken as bytes with
  // their length, so embedded NULs survive.
  auto item = [&](unsigned i) -> std::optional<std::string> {
    JSCValue* v = jsc_value_object_get_property_at_index(message, i);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
      GBytes* b = jsc_value_to_string_as_bytes(v);
      gsize n = 0;
      const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
      out = std::string(d ? d : "", n);
      g_bytes_unref(b);
    }
    if (v) g_object_unref(v);
    return out;
  };
  auto given_key = item(0), command = item(1), args = item(2);
  if (!given_key || !command || !args) return send(reply, jctx, '0', "invalid bridge key");
  IpcRequest r;
  r.method = "POST";
  r.uri = "ipc://localhost/";
  // The command is percent-encoded, keeping only unreserved characters, so decode_ipc restores
  // exactly the same bytes. For example, "plugin:dialog|open" becomes "plugin%3Adialog%7Copen".
  for (unsigned char c : *command) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r.uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      r.uri += hex;
    }
  }
  if (std::getenv("OVS_TRACE")) std::fprintf(stderr, "ovs: message %s\n", r.uri.c_str());
  // The JSON content type makes decode_ipc parse the argument text as JSON, with the same depth
  // limit as a scheme request.
  r.headers = {{std::string(kKeyHeader), std::move(*given_key)}, {"content-type", "application/json"}};
  r.body.assign(args->begin(), args->end());
  auto inv = decode_ipc(std::move(r), key);
  if (!inv) return send(reply, jctx, '0', inv.error().text);
  // The reply and its JavaScript context must stay alive until the command answers. done drops
  // both references after sending.
  webkit_script_message_reply_ref(reply);
  g_object_ref(jctx);
  inv->app = app;
  inv->resolver = Resolver([reply, jctx, send](Answer a) {
    auto done = [reply, jctx, send, a = std::move(a)]() {
      if (a) send(reply, jctx, '1', *a);
      else send(reply, jctx, '0', a.error());
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    };
    if (ui::on_ui_thread()) done();
    else ui::post(std::move(done));
  });
  run_command(*inv);
}

void Builder::Impl::run_command(Invoke& inv) {
  // The open-file dialog is served only when dialogs() was called. Otherwise it is treated like an
  // unknown command.
  if (inv.command == kDialogOpen) {
    if (dialogs) dialog_open(inv);
    else inv.resolver.reject(not_found_text(inv.command));
    return;
  }
  bool handled = false;
  try {
    // A missing handler, or one that returns false, counts as not found. An exception is logged
    // and answered with "internal error" only.
    handled = invoke && invoke(inv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvellascope: command %s: %s\n", inv.command.c_str(), e.what());
    inv.resolver.reject("internal error");
    return;
  }
  if (!handled) inv.resolver.reject(not_found_text(inv.command));
}

// Options are read leniently: a missing key or one of the wrong type keeps its default. A filter
// without an "extensions" array is skipped, and its name defaults to "". A non-JSON body means a
// single-file open dialog with no filters.
void Builder::Impl::dialog_open(Invoke& inv) {
  bool multiple = false, directory = false;
  std::string title;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  if (const json* o = std::get_if<json>(&inv.body); o && o->is_object()) {
    if (o->contains("multiple") && (*o)["multiple"].is_boolean()) multiple = (*o)["multiple"].get<bool>();
    if (o->contains("directory") && (*o)["directory"].is_boolean()) directory = (*o)["directory"].get<bool>();
    if (o->contains("title") && (*o)["title"].is_string()) title = (*o)["title"].get<std::string>();
    if (o->contains("filters") && (*o)["filters"].is_array())
      for (const auto& f : (*o)["filters"]) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        std::vector<std::string> exts;
        for (const auto& e : f["extensions"])
          if (e.is_string()) exts.push_back(e.get<std::string>());
        filters.emplace_back(f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "",
                             std::move(exts));
      }
  }
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window ? GTK_WINDOW(window) : nullptr,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
  for (const auto& [name, exts] : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, name.c_str());
    // Each extension becomes a glob, so "mp4" matches "*.mp4".
    for (const auto& e : exts) gtk_file_filter_add_pattern(ff, ("*." + e).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), ff);
  }
  struct Pending {
    Resolver resolver;
    bool multiple;
  };
  // Pending is owned by the response handler from here on. The unique_ptr there deletes it once
  // the dialog answers.
  auto* p = new Pending{inv.resolver, multiple};
  g_signal_connect(dlg, "response", cb(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     json out = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json list = json::array();
                       for (GSList* it = files; it; it = it->next) {
                         list.push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       // A cancelled dialog answers null. Otherwise the answer is the array of
                       // paths for a multiple choice, or the first path alone (null if none).
                       if (p->multiple) out = list;
                       else if (!list.empty()) out = list[0];
                     }
                     p->resolver.resolve(out);
                     // Drops the reference returned by gtk_file_chooser_native_new, so the dialog
                     // ends with its response.
                     g_object_unref(d);
                   }),
                   p);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

// The window and its page: the GTK window, the web view inside it, then the signals.
void Builder::Impl::create_window() {
  // The view is put into the window before the GtkWin wrapper is made, and the signals are wired
  // before the window is shown and the start page loaded.
  setup_window();
  create_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  win = std::make_shared<gtk::GtkWin>(ctx.window.label, GTK_WINDOW(window));
  wire_view_events();
  wire_window_events();
  if (ctx.window.drag_drop) wire_drag_drop();
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, start_uri.c_str());
}

// The top-level window: title, size limits, placement and background.
void Builder::Impl::setup_window() {
  const WindowConfig& wc = ctx.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, wc.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(wc.width), static_cast<int>(wc.height));
  // Minimum-size hints are set only when a minimum width or height is configured.
  if (wc.min_width || wc.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(wc.min_width);
    g.min_height = static_cast<int>(wc.min_height);
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (wc.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (!ctx.identifier.empty()) g_set_prgname(ctx.identifier.c_str());
  {
    GList* icons = nullptr;
    for (const auto& bytes : wc.icons) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // Icons that fail to decode are skipped. The window takes its own references to the list,
        // so the local ones are released right after.
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(p));
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (icons) gtk_window_set_icon_list(w, icons);
    g_list_free_full(icons, g_object_unref);
  }
  {
    GtkCssProvider* css = gtk_css_provider_new();
    // Formatted without the locale: a comma-decimal alpha is a CSS error.
    char alpha[32];
    // Alpha 0–255 is written with four decimals. For example, 128 gives 128/255 = 0.50196, written
    // "0.5020". One byte is kept back for the terminator.
    auto end = std::to_chars(alpha, alpha + sizeof alpha - 1, wc.background.a / 255.0, std::chars_format::fixed, 4).ptr;
    *end = 0;
    std::string text = "window { background-color: rgba(" + std::to_string(wc.background.r) + "," +
                       std::to_string(wc.background.g) + "," + std::to_string(wc.background.b) + "," + alpha + "); }";
    gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
}

// The web view with the bridge script, its settings and its website policies.
void Builder::Impl::create_view() {
  const WindowConfig& wc = ctx.window;
  // The view's background uses the same 0–255 color scaled to 0–1, so the page area matches the
  // window before the page paints.
  GdkRGBA bg{wc.background.r / 255.0, wc.background.g / 255.0, wc.background.b / 255.0, wc.background.a / 255.0};
  WebKitWebContext* wctx = webkit_web_context_get_default();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"ovs://localhost/*", nullptr};
  std::string script = bridge_script(key);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // JSON commands travel as messages with a reply (raw bodies keep the ipc scheme).
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ovs", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ovs",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer d) {
                     // Returning TRUE tells WebKit the reply will be sent later; on_message sends
                     // it when the command finishes.
                     static_cast<Impl*>(d)->on_message(v, r);
                     return TRUE;
                   }),
                   this);

  // The page only ever shows our own origin, and a file the user opens must start playing
  // with its sound: the default policy lets only silent media start from script.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Automation control is set on the view only when run enabled automation.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                      "website-policies", policies, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  webkit_web_view_set_background_color(view, &bg);
  WebKitSettings* st = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(st, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(st, FALSE);
  webkit_settings_set_enable_developer_extras(st, TRUE);
  webkit_settings_set_zoom_text_only(st, FALSE);
  // The view shows only the asset origin (every other navigation is refused), so this lets
  // just the player's page read a link the user copied when the window regains focus.
  webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
  // Camera and microphone for the studio recorder: asked by the page, answered below for our origin only.
  webkit_settings_set_enable_media_stream(st, TRUE);
  // Console messages go to stdout only when OVS_CONSOLE is exactly "1".
  if (const char* c = std::getenv("OVS_CONSOLE"); c && std::strcmp(c, "1") == 0)
    webkit_settings_set_enable_write_console_messages_to_stdout(st, TRUE);
}

// What the view may do and what it reports: only the asset origin may be shown, no new
// windows, a crashed web process reloads the page.
void Builder::Impl::wire_view_events() {
  // New-window requests are ignored, and so is any navigation away from the asset origin, which is
  // also logged. Every other decision returns FALSE and takes WebKit's default.
  g_signal_connect(
      view, "decide-policy",
      cb(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          WebKitNavigationAction* a =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
          if (!uri || !starts_with(uri, std::string(kAssetOrigin) + "/")) {
            std::fprintf(stderr, "orvellascope: navigation refused: %s\n", uri ? uri : "(none)");
            webkit_policy_decision_ignore(d);
            return TRUE;
          }
        }
        return FALSE;
      }),
      nullptr);
  // Returning null means no new view is ever created for a page's request.
  g_signal_connect(view, "create",
                   cb(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // Camera, microphone and their device list (the studio recorder), the clipboard (the link
  // offer) and notifications (a saved video) are granted to the asset origin's page only; every
  // other permission (and any other origin) is refused.
  g_signal_connect(
      view, "permission-request", cb(+[](WebKitWebView* v, WebKitPermissionRequest* r, gpointer) -> gboolean {
        const char* uri = webkit_web_view_get_uri(v);
        const bool ours = uri && starts_with(uri, std::string(kAssetOrigin) + "/");
        const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(r);
        const bool page = WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(r) || WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(r);
        // A permission is granted only when the current page is on the asset origin and the
        // request is for user media, device info, the clipboard or notifications.
        if (ours && (media || page)) webkit_permission_request_allow(r);
        else webkit_permission_request_deny(r);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view, "web-process-terminated",
                   cb(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     std::fprintf(stderr, "orvellascope: web process ended (%d); reloading the page\n",
                                  static_cast<int>(reason));
                     // The crash hook runs before the reload, which starts over from start_uri.
                     if (self->on_crash) self->on_crash(self->app);
                     webkit_web_view_load_uri(v, self->start_uri.c_str());
                   }),
                   this);
  g_signal_connect(view, "button-press-event", cb(+[](GtkWidget*, GdkEventButton* ev, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     // Only single presses reach the GtkWin, not double or triple clicks. FALSE
                     // lets the page still receive the click.
                     if (self->win && ev->type == GDK_BUTTON_PRESS) self->win->note_button_press(ev);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "load-changed", cb(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev == WEBKIT_LOAD_FINISHED && std::getenv("OVS_TRACE"))
                       std::fputs("ovs: page loaded\n", stderr);
                   }),
                   nullptr);
}

// Window events for the window-event hook: moves, resizes, scale, close, state, focus, end.
void Builder::Impl::wire_window_events() {
  g_signal_connect(window, "configure-event", cb(+[](GtkWidget* wid, GdkEventConfigure*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     // Positions and sizes are reported in device pixels: logical values times the
                     // scale factor, which is at least 1. For example, at scale 2 an 800×600
                     // window reports Resized 1600×1200.
                     int s = gtk_widget_get_scale_factor(wid);
                     if (s < 1) s = 1;
                     GdkWindow* gw = gtk_widget_get_window(wid);
                     GdkRectangle fr{};
                     if (gw) gdk_window_get_frame_extents(gw, &fr);
                     int cw = 0, ch = 0;
                     gtk_window_get_size(GTK_WINDOW(wid), &cw, &ch);
                     // No scale change is reported on the first configure, when last_scale is
                     // still -1.
                     if (s != self->last_scale && self->last_scale != -1) {
                       WindowEvent ev;
                       ev.kind = WindowEventKind::ScaleFactorChanged;
                       self->window_event_out(ev);
                     }
                     self->last_scale = s;
                     // Moved and Resized are sent only when the value differs from the last one
                     // reported. The initial sentinels make the first configure report both.
                     if (fr.x * s != self->last_x || fr.y * s != self->last_y) {
                       self->last_x = fr.x * s;
                       self->last_y = fr.y * s;
                       WindowEvent ev;
                       ev.kind = WindowEventKind::Moved;
                       ev.position = {self->last_x, self->last_y};
                       self->window_event_out(ev);
                     }
                     if (cw * s != self->last_w || ch * s != self->last_h) {
                       self->last_w = cw * s;
                       self->last_h = ch * s;
                       WindowEvent ev;
                       ev.kind = WindowEventKind::Resized;
                       ev.size = {static_cast<unsigned>(self->last_w), static_cast<unsigned>(self->last_h)};
                       self->window_event_out(ev);
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "delete-event", cb(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     WindowEvent ev;
                     ev.kind = WindowEventKind::CloseRequested;
                     self->window_event_out(ev);
                     // The hook may set the event's prevent_close flag. TRUE then keeps the window
                     // open.
                     return ev.prevent_close->load() ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event", cb(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (self->win) self->win->note_state(e->new_window_state);
                     return FALSE;
                   }),
                   this);
  // Two separate captureless lambdas are used because a plain function pointer cannot tell which
  // of the two signals it serves.
  for (const char* sig : {"focus-in-event", "focus-out-event"}) {
    bool in = std::strcmp(sig, "focus-in-event") == 0;
    g_signal_connect(window, sig,
                     in ? cb(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       WindowEvent ev;
                       ev.kind = WindowEventKind::Focused;
                       ev.focused = true;
                       self->window_event_out(ev);
                       return FALSE;
                     })
                        : cb(+[](GtkWidget*, GdkEvent*, gpointer data) {
                            auto* self = static_cast<Impl*>(data);
                            WindowEvent ev;
                            ev.kind = WindowEventKind::Focused;
                            ev.focused = false;
                            self->window_event_out(ev);
                            return FALSE;
                          }),
                     this);
  }
  // After Destroyed is reported, view and window are cleared so deliver, message boxes and window
  // lookups stop using them. Quitting the main loop lets run finish.
  g_signal_connect(window, "destroy", cb(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     WindowEvent ev;
                     ev.kind = WindowEventKind::Destroyed;
                     self->window_event_out(ev);
                     if (self->win) self->win->forget();
                     self->view = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   this);
}

// Files dragged onto the page travel as paths: enter, over, drop and leave.
void Builder::Impl::wire_drag_drop() {
  g_signal_connect(
      view, "drag-data-received",
      cb(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sd, guint, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Data arrives here only after drag-motion asked for it. URIs that are not local files are
        // dropped, and a drop with no paths is ignored.
        gchar** uris = gtk_selection_data_get_uris(sd);
        if (!uris) return;
        std::vector<std::string> paths;
        for (gchar** u = uris; *u; ++u)
          if (auto p = uri_list_path(*u); !p.empty()) paths.push_back(p);
        g_strfreev(uris);
        if (paths.empty()) return;
        // Only the first data received in a drag reports "enter". Later data just updates the
        // paths.
        bool first = !self->drag_active;
        self->drag_paths = paths;
        self->drag_active = true;
        if (first) {
          json p = {{"type", "enter"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
          // The replace handler keeps a file name that is not valid UTF-8 from making the dump
          // throw.
          self->deliver("dragdrop", "", p.dump(-1, ' ', false, json::error_handler_t::replace));
        }
      }),
      this);
  g_signal_connect(view, "drag-motion",
                   cb(+[](GtkWidget* wid, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     // Motion means the pointer is still over the view, so a leave waiting on its
                     // timer is cancelled.
                     if (self->leave_source) {
                       g_source_remove(self->leave_source);
                       self->leave_source = 0;
                     }
                     if (!self->drag_active) {
                       GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
                       GList* targets = gdk_drag_context_list_targets(dc);
                       // Until the paths are known, each motion asks for the text/uri-list data,
                       // but only if the drag offers that target.
                       if (g_list_find(targets, uri_list)) gtk_drag_get_data(wid, dc, uri_list, time);
                     } else {
                       json p = {{"type", "over"}, {"paths", self->drag_paths}, {"position", {{"x", x}, {"y", y}}}};
                       self->deliver("dragdrop", "", p.dump(-1, ' ', false, json::error_handler_t::replace));
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "drag-drop", cb(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (self->leave_source) {
                       g_source_remove(self->leave_source);
                       self->leave_source = 0;
                     }
                     // A drop is reported only for a drag whose paths are known. The drag state is
                     // reset either way.
                     if (self->drag_active) {
                       json p = {{"type", "drop"}, {"paths", self->drag_paths}, {"position", {{"x", x}, {"y", y}}}};
                       self->deliver("dragdrop", "", p.dump(-1, ' ', false, json::error_handler_t::replace));
                     }
                     self->drag_active = false;
                     self->drag_paths.clear();
                     return FALSE;
                   }),
                   this);
  // GTK sends "drag-leave" just before "drag-drop": report a leave only when no drop
  // follows shortly.
  g_signal_connect(view, "drag-leave", cb(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (!self->drag_active || self->leave_source) return;
                     // The 100 ms delay gives a drop (or further motion) the chance to cancel the
                     // leave first. A leave already pending, or one for an inactive drag,
                     // schedules nothing.
                     self->leave_source = g_timeout_add(
                         100,
                         [](gpointer data) -> gboolean {
                           auto* self = static_cast<Impl*>(data);
                           self->leave_source = 0;
                           if (self->drag_active) {
                             // A leave carries an empty path list and no position.
                             json p = {{"type", "leave"}, {"paths", json::array()}};
                             self->deliver("dragdrop", "", p.dump());
                           }
                           self->drag_active = false;
                           self->drag_paths.clear();
                           return G_SOURCE_REMOVE;
                         },
                         self);
                   }),
                   this);
}

// ---------------------------------------------------------------------------

Builder::Builder() : impl_(std::make_unique<Impl>()) {
  // The bridge key is made once per Builder, before run, so bridge_key() can hand it out early.
  impl_->app = app_;
  impl_->key = new_bridge_key();
}
Builder::~Builder() = default;

const std::string& Builder::bridge_key() const { return impl_->key; }

Builder& Builder::single_instance(SecondInstanceHandler on_second) {
  impl_->on_second = std::move(on_second);
  return *this;
}
Builder& Builder::dialogs() {
  impl_->dialogs = true;
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
  impl_->invoke = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  impl_->window_event = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  impl_->setup_hook = std::move(h);
  return *this;
}
Builder& Builder::on_web_process_crash(std::function<void(const App&)> h) {
  impl_->on_crash = std::move(h);
  return *this;
}

int Builder::run(Context ctx) {
  Impl& im = *impl_;
  im.ctx = std::move(ctx);
  const std::string product = im.ctx.product_name.empty() ? "the application" : im.ctx.product_name;
  // Only one shell may run in a process, because g_impl is global.
  if (g_impl) {
    std::fprintf(stderr, "error while running %s: the shell is already running\n", product.c_str());
    return 1;
  }

  // Single instance: a second launch hands over and ends before any window exists.
  if (im.on_second) {
    // If the runtime directory cannot be had, the app runs without the single-instance hand-over.
    // If the claim fails, this launch ends with 0. A null server means the running instance took
    // the files.
    auto dir = instance::runtime_dir(im.ctx.identifier.empty() ? "ovs-shell" : im.ctx.identifier);
    if (!dir) {
      std::fprintf(stderr, "orvellascope: single instance unavailable: %s\n", dir.error().c_str());
    } else {
      auto server = instance::claim(*dir, instance::current_process());
      if (!server) {
        std::fprintf(stderr, "orvellascope: the running instance was not reached: %s\n", server.error().c_str());
        return 0;
      }
      if (!*server) return 0;  // handed over
      im.instance = std::move(*server);
    }
  }

  // Only the X11 backend is allowed, and GTK is started without command-line arguments.
  gdk_set_allowed_backends("x11");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running %s: cannot open the X11 display\n", product.c_str());
    return 1;
  }
  // GTK applied the user's locale; numbers that go to ffmpeg, CSS or JSON always use a
  // decimal point, whatever the user's language writes.
  std::setlocale(LC_NUMERIC, "C");

  {
    auto self = instance::current_process();
    bool flag = false;
    for (size_t i = 1; i < self.argv.size(); ++i)
      if (self.argv[i] == "--automation") flag = true;
    const char* allow = std::getenv("OVS_AUTOMATION");
    // Automation needs both the --automation argument and OVS_AUTOMATION set to exactly "1".
    im.automation = flag && allow && std::strcmp(allow, "1") == 0;
  }

  // The context is copied here, after ctx is set, and workers read only this copy.
  im.shared_ctx = std::make_shared<const Context>(im.ctx);
  std::string url = im.ctx.window.url;
  while (!url.empty() && url[0] == '/') url.erase(0, 1);
  im.start_uri = std::string(kAssetOrigin) + "/" + url;

  // Both schemes are marked secure and CORS-enabled before their handlers are registered on the
  // default context.
  WebKitWebContext* wctx = webkit_web_context_get_default();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  for (const char* scheme : {"ovs", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  webkit_web_context_register_uri_scheme(
      wctx, "ovs", [](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->on_asset(r); }, &im,
      nullptr);
  webkit_web_context_register_uri_scheme(
      wctx, "ipc", [](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->on_ipc(r); }, &im, nullptr);
  if (im.automation) {
    webkit_web_context_set_automation_allowed(wctx, TRUE);
    g_signal_connect(wctx, "automation-started", cb(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->ctx.product_name.c_str());
                       webkit_automation_session_set_application_info(s, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(s, "create-web-view",
                                        cb(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* self = static_cast<Impl*>(data);
                                          // An automation session can ask for the view before the
                                          // idle callback runs, so the window is created here if
                                          // it does not exist yet.
                                          if (!self->window) self->create_window();
                                          return self->view;
                                        }),
                                        self);
                     }),
                     &im);
  }

  // The application handle: events and windows.
  {
    std::lock_guard lk(app_.core()->mu);
    // emit may be called from any thread. The delivery is posted to the UI thread and checks
    // g_impl when it runs.
    app_.core()->emit = [](std::string_view event, const std::string& payload) {
      std::string name(event);
      auto run = [name, payload] {
        if (g_impl) g_impl->deliver("event", name, payload);
      };
      if (ui::on_ui_thread()) run();
      else ui::post(std::move(run));
    };
    app_.core()->window = [](std::string_view label) -> std::shared_ptr<Window> {
      std::string l(label);
      // The lookup runs on the UI thread and waits for its result. It finds the window only when
      // the live window's label matches.
      auto w = ui::call<std::shared_ptr<Window>>([l]() -> Result<std::shared_ptr<Window>> {
        if (g_impl && g_impl->win && g_impl->window && g_impl->win->label() == l)
          return std::shared_ptr<Window>(g_impl->win);
        return std::shared_ptr<Window>();
      });
      return w ? *w : nullptr;
    };
  }

  // g_impl is set before the loop begins, so events posted from now on find the shell.
  g_impl = &im;
  ui::begin_loop();
  if (im.instance) {
    // Hand-overs from later launches arrive off the UI thread and are posted to it before
    // on_second runs.
    auto started = im.instance->start([app = app_](instance::Handover h) {
      ui::post([app, h = std::move(h)]() mutable {
        if (g_impl && g_impl->on_second) g_impl->on_second(app, std::move(h.argv), std::move(h.cwd));
      });
    });
    if (!started) std::fprintf(stderr, "orvellascope: %s\n", started.error().c_str());
  }
  // The window is made once the loop runs; then the setup hook.
  g_idle_add(
      [](gpointer data) -> gboolean {
        // The window may already exist if automation created it. The setup hook always runs after
        // the window exists.
        auto* self = static_cast<Impl*>(data);
        if (!self->window) self->create_window();
        if (self->setup_hook) self->setup_hook(self->app);
        return G_SOURCE_REMOVE;
      },
      &im);
  gtk_main();
  ui::end_loop();
  // The window is gone: a launch from now on starts a new instance instead of handing its
  // files to this one, which is ending.
  im.instance.reset();
  {
    std::lock_guard lk(app_.core()->mu);
    app_.core()->emit = nullptr;
    app_.core()->window = nullptr;
  }
  g_impl = nullptr;
  return im.exit_code;
}

// ---------------------------------------------------------------------------

void message_box(const App&, std::string text, MessageOptions options,
                 std::function<void(std::optional<std::string>)> done) {
  // Runs on the UI thread. With no running shell, or dialogs not enabled, done gets nullopt at
  // once.
  auto run = [text = std::move(text), options = std::move(options), done = std::move(done)]() mutable {
    if (!g_impl || !g_impl->dialogs) {
      if (done) done(std::nullopt);
      return;
    }
    // Any kind other than "error" or "warning" shows as an information message.
    GtkMessageType type = options.kind == "error"     ? GTK_MESSAGE_ERROR
                          : options.kind == "warning" ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(g_impl->window ? GTK_WINDOW(g_impl->window) : nullptr,
                                            GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), options.title.c_str());
    // With no buttons given, a single "OK" is shown. Each button's response id is its index.
    if (options.buttons.empty()) options.buttons.push_back("OK");
    for (size_t i = 0; i < options.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dlg), options.buttons[i].c_str(), static_cast<int>(i));
    struct Pending {
      std::vector<std::string> buttons;
      std::function<void(std::optional<std::string>)> done;
    };
    auto* p = new Pending{options.buttons, std::move(done)};
    g_signal_connect(dlg, "response", cb(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                       std::optional<std::string> clicked;
                       // Closing the dialog any other way gives a negative response and so
                       // nullopt. The dialog is destroyed before done is called.
                       if (response >= 0 && static_cast<size_t>(response) < p->buttons.size())
                         clicked = p->buttons[static_cast<size_t>(response)];
                       gtk_widget_destroy(GTK_WIDGET(d));
                       if (p->done) p->done(clicked);
                     }),
                     p);
    gtk_widget_show_all(dlg);
  };
  if (ui::on_ui_thread()) run();
  else ui::post(std::move(run));
}

}  // namespace shell
