/*
 * Runs the application: it opens the windows of the manifest, serves their pages and calls over
 * two URI schemes, and sends events and channel messages back as scripts. A call enters at
 * serve_ipc, goes through dispatch to a plugin or the command handler, and its answer finishes the
 * request on the main context, possibly much later. Windows, listeners and page load counts are
 * shared by these paths without a lock, so they belong to the event-loop thread. Work handed to
 * the main context carries a weak pointer to the shell where it needs one, and so the shell must
 * be owned by a shared pointer. run() calls open() itself, so calling open() first is optional.
 */
#include "platform/gtk/shell.h"

#include <algorithm>
#include <utility>

#include <libsoup/soup.h>

#include "shell/framework_plugins.h"
#include "base/logging.h"
#include "assets/served_asset.h"
#include "platform/gtk/main_window.h"
#include "platform/gtk/page_bridge.h"
#include "shell/navigation.h"
#include "shell/process.h"

namespace voxhaven::gtk {
namespace {

// The name is borrowed and must last until finish has appended it; the value is owned.
struct Header {
  const char* name;
  std::string value;
};

void finish(WebKitURISchemeRequest* request, guint status, const std::string& content_type,
            GBytes* body, const std::vector<Header>& extra) {
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The response takes ownership of these headers, so they are not freed here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  for (const auto& h : extra) soup_message_headers_append(headers, h.name, h.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void finish_text(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                 std::string_view text, const std::vector<Header>& extra = {}) {
  // Copies the text, so the caller's string may go away while WebKit is still reading the stream.
  g_autoptr(GBytes) body = g_bytes_new(text.data(), text.size());
  finish(request, status, std::string(content_type), body, extra);
}

// The view points into the header storage and is valid only as long as the request's headers are.
std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// "plugin:{plugin}|{command}" split in two; nothing for any other name.
std::optional<std::pair<std::string_view, std::string_view>> plugin_call(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // Splits at the first bar, so a later one stays in the command: plugin:event|listen gives event
  // and listen. An empty half, as in plugin:|listen or plugin:event|, counts as no plugin call.
  auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return std::pair{name.substr(0, bar), name.substr(bar + 1)};
}

// A full address is used as it stands, while anything else becomes a path under the page origin:
// index.html and /index.html give the same result.
std::string page_url(const WindowConfig& config) {
  std::string path = config.url;
  if (path.find("://") != std::string::npos) return path;
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return std::string(kPageOrigin) + path;
}

}  // namespace

std::shared_ptr<Shell> Shell::create(AppBuilder builder, Manifest manifest, ShellOptions options) {
  // weak_from_this works only once a shared pointer owns the object. That is why the windows,
  // which need it, are made in open() and not in the constructor.
  std::shared_ptr<Shell> shell(
      new Shell(std::move(builder), std::move(manifest), std::move(options)));
  return shell;
}

Shell::Shell(AppBuilder builder, Manifest manifest, ShellOptions options)
    : builder_(std::move(builder)), manifest_(std::move(manifest)), options_(std::move(options)) {
  // The application's identity is always available to the page.
  builder_.plugin(app_plugin(manifest_.package.version_text));
  // Runs after the plugin above was added, so that one is configured too, and before any window
  // exists.
  for (const Plugin& plugin : builder_.plugins())
    if (plugin.configure) plugin.configure(manifest_);
  tray_ = platform::make_tray();
  shortcuts_ = platform::make_shortcut_service();
  if (const ShortcutEventHandler& handler = builder_.shortcut_handler()) {
    // The service is owned here and dies with the shell, so `this` outlives it.
    shortcuts_->set_handler(
        [this, handler](const platform::ShortcutEvent& e) { handler(*this, e); });
  }
  context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Registered as secure, so WebKit does not treat content from these schemes as insecure. The ipc
  // scheme also needs CORS below, since the page fetches it from another origin.
  for (std::string_view scheme : {kPageScheme, kIpcScheme})
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kIpcScheme).c_str());
  // The callback gets a raw pointer to the shell. The temporary string supplies the terminating
  // null that a string view does not promise, and lasts until the call returns.
  webkit_web_context_register_uri_scheme(
      context_, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve_page(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Shell*>(self)->serve_ipc(r); },
      this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* me = static_cast<Shell*>(self);
          g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
          webkit_application_info_set_name(info, me->manifest_.package.product_name.c_str());
          const SemVer& v = me->manifest_.package.version;
          webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor),
                                              guint64(v.patch));
          webkit_automation_session_set_application_info(session, info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) {
                             return static_cast<Shell*>(s)->automation_view();
                           }),
                           self);
        }),
        this);
  }
}

Shell::~Shell() {
  // The windows go first, while the shell's other members and the web context their views were
  // made with still exist.
  windows_.clear();
  if (loop_) g_main_loop_unref(loop_);
  g_object_unref(context_);
}

std::expected<void, RunError> Shell::open() {
  if (opened_) return {};
  // Set before the work starts, so a setup hook that calls open() again returns at once and makes
  // no second set of windows.
  opened_ = true;
  std::optional<WindowIcon> icon = default_window_icon();
  for (const WindowConfig& config : manifest_.windows) {
    if (!config.create) continue;
    auto window =
        std::make_shared<MainWindow>(weak_from_this(), config, context_, icon, options_.automation);
    // The window is listed before its page loads, because serve_ipc accepts a view as the shell's
    // own only if window_of finds it in this list.
    windows_.push_back(window);
    window->load(page_url(config));
    if (config.visible) (void)window->show();
  }
  // Runs after the windows were created, so the hook can look them up by label.
  if (const SetupHandler& setup = builder_.setup_handler()) {
    if (auto done = setup(*this); !done)
      return std::unexpected(RunError{
          true, "Failed to setup app: error encountered during setup hook: " + done.error()});
  }
  return {};
}

std::expected<int, RunError> Shell::run() {
  if (auto opened = open(); !opened) return std::unexpected(opened.error());
  // An exit() during setup finds no loop to quit and only records its code; starting the loop now
  // would lose that request.
  if (exit_code_) return *exit_code_;
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  return exit_code_.value_or(0);
}

std::shared_ptr<Window> Shell::get_window(std::string_view label) {
  for (const auto& w : windows_)
    if (w->alive() && w->label() == label) return w;
  return nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  for (const auto& w : windows_)
    if (w->alive() && w->label() == label) return w->view();
  return nullptr;
}

// An automation session drives the existing window labelled main instead of getting a new one. It
// is shown first because it may be configured as hidden; without such a window the result is null.
WebKitWebView* Shell::automation_view() {
  WebKitWebView* view = web_view("main");
  if (view) (void)get_window("main")->show();
  return view;
}

// The pointer is borrowed from windows_ and is null for a view that belongs to no live window.
MainWindow* Shell::window_of(WebKitWebView* view) const {
  for (const auto& w : windows_)
    if (w->alive() && w->view() == view) return w.get();
  return nullptr;
}

std::optional<WindowIcon> Shell::default_window_icon() const {
  const WindowIcon& icon = manifest_.default_window_icon;
  if (icon.width == 0 || icon.rgba.empty()) return std::nullopt;
  return icon;
}

// Before run() this only stores the code. When it is called more than once before the loop ends,
// the last code counts.
void Shell::exit(int code) {
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

std::string Shell::restart() { return process::restart_self(); }

void Shell::emit(std::string_view event, std::string payload_json) {
  struct Delivery {
    std::weak_ptr<Shell> shell;
    std::string event, payload;
  };
  auto* delivery = new Delivery{weak_from_this(), std::string(event), std::move(payload_json)};
  // Runs the delivery at once if this thread owns or can acquire the default context, and
  // otherwise as a source on the loop. The destroy callback frees the delivery in both cases, even
  // if the shell is gone.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delivery*>(data);
        if (auto shell = d->shell.lock()) shell->deliver(d->event, d->payload);
        return G_SOURCE_REMOVE;
      },
      delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

void Shell::deliver(const std::string& event, const std::string& payload_json) {
  // Parsing without exceptions yields a discarded value for malformed JSON, and such an event is
  // dropped.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return;
  for (const auto& window : windows_) {
    if (!window->alive()) continue;
    auto page = listeners_.find(window->label());
    if (page == listeners_.end()) continue;
    auto ids = page->second.find(event);
    // unlisten leaves an empty list behind, so finding the event does not yet mean that someone
    // listens.
    if (ids == page->second.end() || ids->second.empty()) continue;
    std::string script;
    try {
      script = emit_script(event, ids->second, payload);
    } catch (const nlohmann::json::exception&) {
      return;  // not UTF-8: nothing the page could read
    }
    // Length -1 means a null-terminated script. No callback is given, so errors in the script are
    // not reported here.
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

ChannelSender Shell::channel_sender(std::string window) {
  // Bound to the page that made the call: a page loaded since then has channels of
  // its own under the same ids.
  const std::uint64_t page = page_loads_[window];
  // The sender can be kept by a handler long after the call, so it holds the shell weakly and the
  // window by label.
  return [weak = weak_from_this(), window = std::move(window), page](std::uint32_t id,
                                                                     nlohmann::json message) {
    struct Delivery {
      std::weak_ptr<Shell> shell;
      std::string window;
      std::uint64_t page;
      std::uint32_t id;
      nlohmann::json message;
    };
    // Through the event loop in order, like events; the shell may be gone by then.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          if (auto shell = d->shell.lock())
            shell->deliver_channel(d->window, d->page, d->id, d->message);
          return G_SOURCE_REMOVE;
        },
        new Delivery{weak, window, page, id, std::move(message)},
        [](gpointer data) { delete static_cast<Delivery*>(data); });
  };
}

void Shell::deliver_channel(const std::string& label, std::uint64_t page, std::uint32_t id,
                            const nlohmann::json& message) {
  // Drops messages for an earlier document: a sender made at load count 1 no longer matches once a
  // reload has raised it to 2, although the new page may use the same id.
  if (page_loads_[label] != page) return;
  for (const auto& window : windows_) {
    if (!window->alive() || window->label() != label) continue;
    std::string script;
    try {
      script = channel_script(id, message);
    } catch (const nlohmann::json::exception&) {
      return;
    }
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void Shell::page_started(MainWindow& window) {
  // The new document numbers its callbacks from 1 again, so an old id left here could reach the
  // wrong listener.
  listeners_.erase(std::string(window.label()));
  ++page_loads_[std::string(window.label())];
}

void Shell::window_event(MainWindow& window, WindowEvent& event) {
  // The handler sees every event first and can prevent a close through the event object. Only a
  // destroyed window goes on to the cleanup below.
  if (const WindowEventHandler& handler = builder_.window_event_handler())
    handler(*this, window, event);
  if (event.kind() != WindowEvent::Kind::Destroyed) return;
  listeners_.erase(std::string(window.label()));
  // Defer the bookkeeping: we are inside the window's own signal.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* weak = static_cast<std::weak_ptr<Shell>*>(data);
        if (auto shell = weak->lock()) {
          // Removing the window releases the shell's pointer to it, which on_destroy could not
          // survive while it is still running.
          std::erase_if(shell->windows_, [](const auto& w) { return !w->alive(); });
          // A hidden window is still alive and counts here, so hiding the last one does not end
          // the program, but destroying it does.
          if (shell->windows_.empty()) shell->exit(0);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Shell>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Shell>*>(data); });
}

void Shell::serve_page(WebKitURISchemeRequest* request) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const StoredAsset* asset = find_stored_asset(manifest_.assets.assets, path);
  if (!asset) {
    finish_text(request, 404, "text/plain", "not found");
    return;
  }
  auto bytes = decompress_brotli(asset->brotli);
  if (!bytes) {
    logging::logger(logging::kApp)->error("page asset {}: {}", path, bytes.error());
    finish_text(request, 500, "text/plain", "asset cannot be read");
    return;
  }
  std::string content_type(content_type_for(path));
  std::vector<Header> headers;
  // No policy configured: no header (an empty one would mean nothing either).
  if (content_type == "text/html" && !manifest_.security.csp.empty()) {
    std::vector<std::string_view> hashes(manifest_.assets.global_script_hashes.begin(),
                                         manifest_.assets.global_script_hashes.end());
    auto inline_hashes = inline_script_hashes(path);
    hashes.insert(hashes.end(), inline_hashes.begin(), inline_hashes.end());
    headers.push_back(
        {"Content-Security-Policy", with_script_hashes(manifest_.security.csp, hashes)});
  }
  // The bytes move to a heap vector that the GBytes frees, because WebKit may read the body after
  // this function returns. This also avoids copying the decompressed asset.
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  g_autoptr(GBytes) body = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer v) { delete static_cast<std::vector<std::uint8_t>*>(v); }, owned);
  finish(request, 200, content_type, body, headers);
}

void Shell::serve_ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // Null when the view is not in a live window of this shell. The origin is then withheld from
  // read_request, and the code after a successful read relies on such a request being refused,
  // since it uses the window.
  MainWindow* window = window_of(webkit_uri_scheme_request_get_web_view(request));
  const auto origin = header(headers, "Origin");
  const ipc::Request seen{
      .uri = webkit_uri_scheme_request_get_uri(request),
      .method = webkit_uri_scheme_request_get_http_method(request),
      // Only a window of this shell can be the page's.
      .origin = window ? origin : std::nullopt,
      .content_type = header(headers, "Content-Type"),
      .content_length = header(headers, "Content-Length"),
  };
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  const ipc::BodyReader body =
      [stream](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
    // A request without a body stream reads as empty, not as an error.
    if (!stream) return 0;
    gsize got = 0;
    // Blocks until the span is full or the body ends, so a count below the span's size marks the
    // end.
    if (!g_input_stream_read_all(stream, into.data(), into.size(), &got, nullptr, nullptr))
      return std::nullopt;
    return got;
  };
  auto read = ipc::read_request(seen, body);
  // Page and ipc scheme have different origins, so without this header the page's fetch could not
  // read the answer.
  std::vector<Header> cors{{"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  if (!read) {
    const ipc::Refusal& refusal = read.error();
    // Such a refusal goes out without the CORS header, so a calling script cannot read it; the log
    // names the claimed origin instead.
    if (!refusal.to_page) {
      logging::logger(logging::kApp)
          ->warn("refused a call from origin {}", origin.value_or("(none)"));
    } else if (refusal.status == 403 || refusal.status == 413) {
      logging::logger(logging::kApp)->warn("refused a call to {}: {}", seen.uri, refusal.message);
    }
    finish_text(request, refusal.status, "application/json", nlohmann::json(refusal.message).dump(),
                refusal.to_page ? cors : std::vector<Header>{});
    return;
  }
  std::string command = std::move(read->command);
  InvokePayload payload = std::move(read->payload);

  // The handler may answer after this function has returned, so the request needs its own
  // reference. It is released together with Finish, so the sink has to run exactly once: never
  // running would leak the request, and a second run would release it twice.
  g_object_ref(request);
  auto sink = [request](InvokeAnswer answer) {
    struct Finish {
      WebKitURISchemeRequest* request;
      InvokeAnswer answer;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* f = static_cast<Finish*>(data);
          // Status 200 makes the page's invoke return the body, while 400 makes it throw. Error
          // text that is not UTF-8 gets replacement characters, as an exception here would leave
          // the page without an answer.
          std::string body =
              f->answer ? answer_body(*f->answer)
                        : nlohmann::json(f->answer.error())
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          finish_text(f->request, f->answer ? 200 : 400, "application/json", body,
                      {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}});
          return G_SOURCE_REMOVE;
        },
        new Finish{request, std::move(answer)},
        [](gpointer data) {
          auto* f = static_cast<Finish*>(data);
          g_object_unref(f->request);
          delete f;
        });
  };
  // The label is copied, so a late answer does not depend on the window. The channel sender is
  // bound to the document loaded at this moment.
  Invoke call{command,
              std::move(payload),
              std::string(window->label()),
              this,
              InvokeResolver(command, std::move(sink)),
              channel_sender(std::string(window->label()))};
  dispatch(call);
}

void Shell::dispatch(Invoke& call) {
  const std::string& name = call.command;
  // Names of the plugin form need a grant for the calling window before any plugin sees them.
  // Every other name goes to the application's command handler.
  if (auto plugin = plugin_call(name)) {
    if (!manifest_.grants.allows(call.window, name)) {
      call.resolver.reject(name + " not allowed");
      return;
    }
    auto [service, command] = *plugin;
    // Listening is handled by the shell itself; another command for event falls through to a
    // plugin of that name, if there is one.
    if (service == "event" && event_plugin(command, call)) return;
    // A plugin that returns false has not taken the call, so the search goes on; returning true
    // means it will answer.
    for (const Plugin& p : builder_.plugins())
      if (p.name == service && p.handle(command, call)) return;
  } else if (const CommandHandler& handler = builder_.command_handler(); handler && handler(call)) {
    return;
  }
  call.resolver.reject("Command " + name + " not found");
}

// True means the call was answered here, even if only with an error about its arguments. False
// leaves it for dispatch.
bool Shell::event_plugin(std::string_view command, Invoke& call) {
  if (command != "listen" && command != "unlisten") return false;
  auto args = ipc::read_event_args(command, call.payload);
  if (!args) {
    call.resolver.reject(std::move(args.error()));
    return true;
  }
  // Creates the entry if it is missing, so unlisten for an unknown event succeeds with nothing to
  // remove.
  auto& ids = listeners_[call.window][args->event];
  if (command == "listen") {
    // An id is kept once, so registering it again does not make the page's callback run twice per
    // event.
    if (std::ranges::find(ids, args->id) == ids.end()) ids.push_back(args->id);
    call.resolver.resolve(args->id);
  } else {
    std::erase(ids, args->id);
    call.resolver.resolve(nullptr);
  }
  return true;
}

// True only for an address that stays in the program and in the same window; on_decide_policy
// cancels the navigation otherwise.
bool Shell::allow_navigation(MainWindow& window, std::string_view uri, bool new_window) {
  const auto log = logging::logger(logging::kApp);
  switch (decide_navigation(uri)) {
    case NavigationVerdict::Stay:
      // The page opens no second window of the program.
      return !new_window;
    case NavigationVerdict::OpenInBrowser: {
      const std::string url(uri);
      // A function from the options takes the place of xdg-open. Either way the window itself does
      // not navigate, and a failed start is only logged.
      auto opened = options_.open_in_browser ? options_.open_in_browser(url)
                                             : process::spawn_detached("xdg-open", {url});
      if (!opened) log->warn("could not open {} in the browser: {}", url, opened.error());
      return false;
    }
    // The other verdicts return inside the switch, so only a refusal reaches the warning below.
    case NavigationVerdict::Refuse: break;
  }
  log->warn("window {} refused to go to {}", window.label(), uri);
  return false;
}

}  // namespace voxhaven::gtk
