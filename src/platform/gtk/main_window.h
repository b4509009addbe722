/*
 * Declares the window object that the shell keeps by shared pointer and looks up by label. While
 * alive() holds, both widget pointers are set; destroying the GTK window nulls them together. The
 * object itself then lives on, empty, until its owner drops it.
 */
#pragma once
// One GtkWindow holding the page's WebKitWebView.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/manifest.h"
#include "shell/app_handle.h"

namespace voxhaven::gtk {

class Shell;

class MainWindow final : public Window {
 public:
  MainWindow(std::weak_ptr<Shell> shell, const WindowConfig& config, WebKitWebContext* context,
             const std::optional<WindowIcon>& icon, bool automation);
  ~MainWindow() override;

  std::string_view label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> unminimize() override;
  bool is_visible() const override;

  void load(const std::string& url);
  // Destroys the GtkWindow (as a close that was let through would).
  void destroy();
  bool alive() const { return window_ != nullptr; }
  // Null once the window is destroyed, as is view(); check alive() first.
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  // Weak because the shell owns its windows; a strong pointer would keep both alive forever.
  std::weak_ptr<Shell> shell_;
  std::string label_;
  // Holds a reference of its own, released in on_destroy or in the destructor.
  GtkWidget* window_ = nullptr;
  // Borrowed from the window that contains it.
  WebKitWebView* view_ = nullptr;
};

}  // namespace voxhaven::gtk
