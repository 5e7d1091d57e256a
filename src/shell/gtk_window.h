// shell::Window over a GtkWindow (internal to src/shell).
#pragma once

#include <gtk/gtk.h>

#include "shell/shell.h"

namespace shell::gtk {

class GtkWin final : public Window {
 public:
  GtkWin(std::string label, GtkWindow* win);
  std::string label() const override { return label_; }

  // UI thread only: the widget went away; every later call answers "no window".
  void forget();
  GtkWindow* widget() const { return win_; }
  // UI thread only: the last button press on the content (for start_dragging).
  void note_button_press(const GdkEventButton* ev);
  // UI thread only: window-state-event bookkeeping.
  void note_state(GdkWindowState state);

  Result<Position> outer_position() override;
  Result<Size> outer_size() override;
  Result<Size> inner_size() override;
  Result<double> scale_factor() override;
  Result<void> set_position(Position p) override;
  Result<void> set_size(Size s) override;
  Result<void> set_min_size(std::optional<Size> logical) override;
  Result<void> center() override;
  Result<bool> is_maximized() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<bool> is_minimized() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<bool> is_fullscreen() override;
  Result<void> set_fullscreen(bool on) override;
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<bool> is_always_on_top() override;
  Result<void> set_always_on_top(bool on) override;
  Result<bool> is_decorated() override;
  Result<void> set_decorations(bool on) override;
  Result<void> set_shadow(bool on) override;
  Result<void> set_title(const std::string& title) override;
  Result<void> set_opacity(double alpha) override;
  Result<void> start_dragging() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<void> close() override;
  Result<void> destroy() override;

 private:
  template <class T>
  Result<T> on_ui(std::function<Result<T>(GtkWindow*)> fn);

  std::string label_;
  GtkWindow* win_;  // UI thread only; nullptr once destroyed
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  bool on_top_ = false;
  bool have_press_ = false;
  int press_button_ = 1;
  int press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

}  // namespace shell::gtk
