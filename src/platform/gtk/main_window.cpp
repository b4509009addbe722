/*
 * Builds a top-level GTK window around a single WebKit view and turns the signals of both into
 * calls on the shell. The constructor applies the configuration and connects the handlers; the
 * window then stays hidden until show(), while load() may start a page before that. A close
 * request goes through on_delete, where the shell's handler can stop it, and a real destruction
 * ends in on_destroy, which nulls both widget pointers. From then on the window operations return
 * an error or do nothing. The shell is held weakly and locked for each signal, so a signal that
 * arrives after it has gone makes no call.
 */
#include "platform/gtk/main_window.h"

#include <cmath>

#include "platform/gtk/page_bridge.h"
#include "platform/gtk/shell.h"

namespace voxhaven::gtk {
namespace {

// Rounds to the nearest whole pixel, with halves going away from zero: 799.5 becomes 800.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// The caller owns the returned reference; the constructor drops it once the view has taken its
// own.
WebKitUserContentManager* bridge_content() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string source(page_bridge_script());
  // The bridge goes into the program's page only, should anything else ever load.
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  // WebKit reads this list up to the null entry. The pattern is the page origin followed by a
  // wildcard, so every path under it matches.
  const gchar* const allow_list[] = {own_pages.c_str(), nullptr};
  // Injection at document start puts the bridge object in place before the page's own scripts run.
  // Frames inside the page do not get it.
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  return content;
}

void apply_size(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_default_size(window, pixels(config.width), pixels(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  // GTK takes both axes of a limit together, so the one left out gets a value that does not bind:
  // 0 here, G_MAXINT for the maximum. A min_width of 400 alone gives a minimum of 400 by 0.
  if (config.min_width || config.min_height) {
    geometry.min_width = pixels(config.min_width.value_or(0));
    geometry.min_height = pixels(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = pixels(config.max_width.value_or(G_MAXINT));
    geometry.max_height = pixels(config.max_height.value_or(G_MAXINT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(window, config.resizable);
  // Centering wins over coordinates, and a position needs both of them: with only x given, the
  // window manager places the window.
  if (config.center)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  else if (config.x && config.y)
    gtk_window_move(window, pixels(*config.x), pixels(*config.y));
}

void apply_icon(GtkWindow* window, const WindowIcon& icon) {
  // The pixbuf reads the buffer by these dimensions, so its length must match exactly: 32 by 32
  // pixels need 4096 bytes. The width is widened first so that the product is not computed in a
  // narrower type.
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  // g_bytes_new copies the pixels, so the icon does not depend on the caller's buffer afterwards.
  g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_icon(window, pixbuf);
}

}  // namespace

MainWindow::MainWindow(std::weak_ptr<Shell> shell, const WindowConfig& config,
                       WebKitWebContext* context, const std::optional<WindowIcon>& icon,
                       bool automation)
    : shell_(std::move(shell)), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK keeps its own reference to a toplevel until it is destroyed. This extra one keeps window_
  // a valid pointer until on_destroy or the destructor releases it.
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focus);
  apply_size(window, config);
  if (icon) apply_icon(window, *icon);

  g_autoptr(WebKitUserContentManager) content = bridge_content();
  // These properties can be set only at construction, hence g_object_new instead of setters later.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content,
                                       "is-controlled-by-automation", automation, nullptr));
  // A small control page paints fine on the CPU; without GPU compositing the web
  // process never loads the GL stack, which is most of its memory whether the
  // window is shown or hidden (switching it off on hide frees nothing).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The container takes over the view's floating reference, so view_ is only borrowed and has to
  // be cleared together with window_.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // The handlers receive a raw this pointer, so they must be disconnected before the object dies.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
}

// Disconnecting comes first: otherwise gtk_widget_destroy would run on_destroy on an object
// already being torn down, and the reference would be released twice. A window that was destroyed
// earlier has nothing left to release here.
MainWindow::~MainWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

void MainWindow::load(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

std::expected<void, std::string> MainWindow::show() {
  if (!window_) return std::unexpected("the window is closed");
  gtk_widget_show_all(window_);
  return {};
}

std::expected<void, std::string> MainWindow::hide() {
  if (!window_) return std::unexpected("the window is closed");
  gtk_widget_hide(window_);
  return {};
}

std::expected<void, std::string> MainWindow::set_focus() {
  if (!window_) return std::unexpected("the window is closed");
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

std::expected<void, std::string> MainWindow::unminimize() {
  if (!window_) return std::unexpected("the window is closed");
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

// A minimized window still counts as visible, because GTK's visible flag changes only on show and
// hide.
bool MainWindow::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

// Raises no CloseRequested, so nothing can stop it. on_destroy runs inside this call and nulls
// window_, which makes a second call do nothing.
void MainWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (auto shell = me->shell_.lock()) shell->window_event(*me, event);
  // TRUE tells GTK to keep the window; FALSE lets its default handler destroy it, which leads to
  // on_destroy.
  return event.close_prevented();
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  // The pointers are cleared before the shell hears of it, so a handler that looks at this window
  // finds alive() false. The local copy is what remains for the cleanup below, and the object
  // itself must outlive the shell call.
  GtkWidget* window = me->window_;
  me->window_ = nullptr;
  me->view_ = nullptr;
  WindowEvent event(WindowEvent::Kind::Destroyed);
  if (auto shell = me->shell_.lock()) shell->window_event(*me, event);
  g_signal_handlers_disconnect_by_data(window, me);
  g_object_unref(window);
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new document: the old page's listeners are gone with it.
  if (auto shell = me->shell_.lock()) shell->page_started(*me);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;  // what may be shown was decided already
  auto* me = static_cast<MainWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // Both remaining decision types, a navigation and a new window, carry a navigation action, so
  // the cast above holds for each.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto shell = me->shell_.lock();
  const bool allowed =
      shell && uri &&
      shell->allow_navigation(*me, uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE means that the decision was made here, so WebKit does not apply its default. A missing
  // shell or address counts as a refusal.
  return TRUE;
}

void MainWindow::on_view_close(WebKitWebView*, gpointer self) {
  // The page or an automation session asked to close: treat it as a destroy.
  static_cast<MainWindow*>(self)->destroy();
}

}  // namespace voxhaven::gtk
