/*
 * Implements the shell's Window interface over one GtkWindow. Every public query or command goes
 * through on_ui, which runs its lambda on the UI thread through ui::call and answers "no window"
 * once forget has cleared the widget pointer. Sizes and positions cross the interface in device
 * pixels. Values read from GTK in logical units are multiplied by the widget's integer scale
 * factor, and values passed in are divided by it. The UI thread also records button presses
 * through note_button_press, and start_dragging later replays the recorded press.
 */
#include "shell/gtk_window.h"

#include <algorithm>
#include <cmath>

#include <gdk/gdkx.h>

#include "shell/gtk_ui.h"

namespace shell::gtk {

namespace {

constexpr const char* kNoWindow = "no window";

// Converts a monitor's logical geometry and work area to device pixels using its scale factor. For
// example, a 1920x1080 monitor at (1920,0) with scale 2 becomes 3840x2160 at (3840,0). A missing
// model string becomes an empty name.
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  int scale = gdk_monitor_get_scale_factor(m);
  // A reported scale below 1 is raised to 1, so the multiplications below never zero or negate
  // coordinates.
  if (scale < 1) scale = 1;
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.scale = scale;
  out.position = {g.x * scale, g.y * scale};
  out.size = {static_cast<unsigned>(g.width * scale), static_cast<unsigned>(g.height * scale)};
  out.work_area = {{w.x * scale, w.y * scale},
                   {static_cast<unsigned>(w.width * scale), static_cast<unsigned>(w.height * scale)}};
  return out;
}

// The widget's scale factor, clamped to at least 1 so the divisions in set_position and set_size
// never divide by zero.
int scale_of(GtkWindow* w) {
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return s < 1 ? 1 : s;
}

}  // namespace

GtkWin::GtkWin(std::string label, GtkWindow* win) : label_(std::move(label)), win_(win) {}

// Only clears the pointer. on_ui reads win_ inside its UI-thread lambda, so on the UI thread the
// check and the use happen together.
void GtkWin::forget() { win_ = nullptr; }

// Keeps the root (screen) coordinates, button and event time, which are the arguments
// gtk_window_begin_move_drag takes in start_dragging.
void GtkWin::note_button_press(const GdkEventButton* ev) {
  have_press_ = true;
  press_button_ = static_cast<int>(ev->button);
  press_x_ = static_cast<int>(ev->x_root);
  press_y_ = static_cast<int>(ev->y_root);
  press_time_ = ev->time;
}

void GtkWin::note_state(GdkWindowState state) { state_ = state; }

// Runs fn inline when already on the UI thread, otherwise posts it and waits. win_ is read only
// inside the lambda, and null yields the "no window" error. The lambda captures this, so the
// GtkWin must outlive the call.
template <class T>
Result<T> GtkWin::on_ui(std::function<Result<T>(GtkWindow*)> fn) {
  return ui::call<T>([this, fn = std::move(fn)]() -> Result<T> {
    if (!win_) return std::unexpected(std::string(kNoWindow));
    return fn(win_);
  });
}

Result<Position> GtkWin::outer_position() {
  return on_ui<Position>([](GtkWindow* w) -> Result<Position> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    int s = scale_of(w);
    // Before the window is realized there is no GdkWindow, so the position GTK stores is used.
    // Once realized, the frame extents include the window-manager decorations.
    if (!gw) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return Position{x * s, y * s};
    }
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return Position{r.x * s, r.y * s};
  });
}

Result<Size> GtkWin::outer_size() {
  return on_ui<Size>([](GtkWindow* w) -> Result<Size> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    int s = scale_of(w);
    // Without a GdkWindow only the content size is known, so in that case outer_size equals
    // inner_size.
    if (!gw) {
      int cw = 0, ch = 0;
      gtk_window_get_size(w, &cw, &ch);
      return Size{static_cast<unsigned>(cw * s), static_cast<unsigned>(ch * s)};
    }
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return Size{static_cast<unsigned>(r.width * s), static_cast<unsigned>(r.height * s)};
  });
}

Result<Size> GtkWin::inner_size() {
  return on_ui<Size>([](GtkWindow* w) -> Result<Size> {
    int cw = 0, ch = 0;
    // Gives the logical content size. For example, 800x600 at scale 2 answers 1600x1200.
    gtk_window_get_size(w, &cw, &ch);
    int s = scale_of(w);
    return Size{static_cast<unsigned>(cw * s), static_cast<unsigned>(ch * s)};
  });
}

Result<double> GtkWin::scale_factor() {
  return on_ui<double>([](GtkWindow* w) -> Result<double> { return static_cast<double>(scale_of(w)); });
}

Result<void> GtkWin::set_position(Position p) {
  return on_ui<void>([p](GtkWindow* w) -> Result<void> {
    int s = scale_of(w);
    // North-west gravity makes gtk_window_move place the top-left corner. Integer division
    // truncates, so (1001, 500) at scale 2 moves to logical (500, 250), which reads back as (1000,
    // 500).
    gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(w, p.x / s, p.y / s);
    return {};
  });
}

Result<void> GtkWin::set_size(Size sz) {
  return on_ui<void>([sz](GtkWindow* w) -> Result<void> {
    int s = scale_of(w);
    // The device size is divided by the scale and floored at 1, because gtk_window_resize takes
    // only positive sizes. For example, 1x3 at scale 2 becomes 1x1.
    int cw = std::max(1, static_cast<int>(sz.width) / s), ch = std::max(1, static_cast<int>(sz.height) / s);
    gtk_window_resize(w, cw, ch);
    return {};
  });
}

// Takes the minimum in logical units, unlike set_size. nullopt sets a 1x1 minimum rather than
// removing the hint.
Result<void> GtkWin::set_min_size(std::optional<Size> logical) {
  return on_ui<void>([logical](GtkWindow* w) -> Result<void> {
    GdkGeometry g{};
    if (logical) {
      g.min_width = static_cast<int>(logical->width);
      g.min_height = static_cast<int>(logical->height);
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    } else {
      g.min_width = 1;
      g.min_height = 1;
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    return {};
  });
}

Result<void> GtkWin::center() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // Uses the monitor holding the window, the primary monitor before realization, and the first
    // monitor when neither is reported.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::unexpected(std::string("no monitor"));
    GdkRectangle wa{};
    gdk_monitor_get_workarea(m, &wa);
    int ww = 0, wh = 0;
    gtk_window_get_size(w, &ww, &wh);
    // Centers in logical units on the work area. For example, work area x=0, width=1920 and a
    // window width of 800 give x = 0 + (1920-800)/2 = 560.
    gtk_window_move(w, wa.x + (wa.width - ww) / 2, wa.y + (wa.height - wh) / 2);
    return {};
  });
}

Result<bool> GtkWin::is_maximized() {
  return on_ui<bool>([](GtkWindow* w) -> Result<bool> { return gtk_window_is_maximized(w) != FALSE; });
}
Result<void> GtkWin::maximize() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_window_maximize(w);
    return {};
  });
}
Result<void> GtkWin::unmaximize() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_window_unmaximize(w);
    return {};
  });
}
Result<bool> GtkWin::is_minimized() {
  return on_ui<bool>([](GtkWindow* w) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // An unrealized window has no GdkWindow state, so it reports false. The same holds for
    // is_fullscreen.
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
Result<void> GtkWin::minimize() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_window_iconify(w);
    return {};
  });
}
Result<void> GtkWin::unminimize() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}
Result<bool> GtkWin::is_fullscreen() {
  return on_ui<bool>([](GtkWindow* w) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}
Result<void> GtkWin::set_fullscreen(bool on) {
  return on_ui<void>([on](GtkWindow* w) -> Result<void> {
    if (on) gtk_window_fullscreen(w);
    else gtk_window_unfullscreen(w);
    return {};
  });
}
Result<bool> GtkWin::is_visible() {
  return on_ui<bool>([](GtkWindow* w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
}
Result<void> GtkWin::show() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkWin::hide() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}
Result<void> GtkWin::set_focus() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    // The window manager honours a focus request with a current X server time.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(w, t);
    return {};
  });
}
Result<bool> GtkWin::is_always_on_top() {
  // Answers the last value set through set_always_on_top rather than asking the window manager. It
  // still runs through on_ui, so on_top_ is only touched on the UI thread.
  return on_ui<bool>([this](GtkWindow*) -> Result<bool> { return on_top_; });
}
Result<void> GtkWin::set_always_on_top(bool on) {
  return on_ui<void>([this, on](GtkWindow* w) -> Result<void> {
    on_top_ = on;
    gtk_window_set_keep_above(w, on);
    return {};
  });
}
Result<bool> GtkWin::is_decorated() {
  return on_ui<bool>([](GtkWindow* w) -> Result<bool> { return gtk_window_get_decorated(w) != FALSE; });
}
Result<void> GtkWin::set_decorations(bool on) {
  return on_ui<void>([on](GtkWindow* w) -> Result<void> {
    gtk_window_set_decorated(w, on);
    return {};
  });
}
Result<void> GtkWin::set_shadow(bool) {
  // The X11 window manager draws (or not) the shadow; nothing to ask for.
  return on_ui<void>([](GtkWindow*) -> Result<void> { return {}; });
}
Result<void> GtkWin::set_title(const std::string& title) {
  return on_ui<void>([title](GtkWindow* w) -> Result<void> {
    gtk_window_set_title(w, title.c_str());
    return {};
  });
}
Result<void> GtkWin::set_opacity(double alpha) {
  return on_ui<void>([alpha](GtkWindow* w) -> Result<void> {
    // Non-finite input (NaN or infinity) falls back to fully opaque. Other values are clamped, so
    // 1.5 becomes 1.0 and -0.2 becomes 0.0.
    double a = std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 1.0;
    gtk_widget_set_opacity(GTK_WIDGET(w), a);
    return {};
  });
}
Result<void> GtkWin::start_dragging() {
  return on_ui<void>([this](GtkWindow* w) -> Result<void> {
    // Fails until note_button_press has recorded a press. The drag uses that press's button,
    // screen point and time.
    if (!have_press_) return std::unexpected(std::string("no button press to drag from"));
    gtk_window_begin_move_drag(w, press_button_, press_x_, press_y_, press_time_);
    return {};
  });
}

Result<std::optional<Monitor>> GtkWin::current_monitor() {
  return on_ui<std::optional<Monitor>>([](GtkWindow* w) -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    // An unrealized window answers an empty optional, not an error.
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  });
}

Result<std::optional<Monitor>> GtkWin::primary_monitor() {
  return on_ui<std::optional<Monitor>>([](GtkWindow* w) -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // X servers without a RandR primary output report none: the first monitor is it.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  });
}

Result<std::vector<Monitor>> GtkWin::available_monitors() {
  return on_ui<std::vector<Monitor>>([](GtkWindow* w) -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_of(m));
    return out;
  });
}

Result<void> GtkWin::close() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    // close goes through the same path as a user close, so delete-event handlers can refuse it.
    // destroy below tears the widget down directly.
    gtk_window_close(w);
    return {};
  });
}

Result<void> GtkWin::destroy() {
  return on_ui<void>([](GtkWindow* w) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

}  // namespace shell::gtk
