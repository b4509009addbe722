// The GTK shell in-process under Xvfb: window rules, page serving and its policy,
// page calls and their answers, events, and the close handling.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "shell/framework_plugins.h"
#include "shell/updater_plugin.h"
#include "platform/linux/http_client_curl.h"
#include "platform/linux/installer_linux.h"
#include "harness.h"
#include "support/scripted_host.h"
#include "app/window_events.h"
#include "app/setup.h"

namespace voxhaven::testing {
namespace {

using nlohmann::json;

// Built at the first call and kept to the end of the process, so the tests share one copy and the
// files are compressed once.
const FixturePage& fixture() {
  static const FixturePage page;
  return page;
}

// A command handler that knows "echo" (answers its arguments), "fail" (answers an
// error) and "bytes" (answers the size of a binary body).
std::atomic<int> commands_run{0};

// Kept outside the tests because the command handler is a plain function with nowhere to hold
// state. Entries outlast a test, so a test that counts them clears the list first.
std::vector<std::pair<ChannelSender, std::uint32_t>>& held_channels() {
  static std::vector<std::pair<ChannelSender, std::uint32_t>> held;
  return held;
}

// Returns true when the command was recognised, even if it was rejected; false leaves the answer
// to the shell, which the page sees as "Command nope not found".
bool test_commands(Invoke& call) {
  // Counted before the name is looked at, so a test can tell from an unchanged number that a call
  // never reached the handler at all.
  ++commands_run;
  if (call.command == "echo") {
    // Expects a JSON payload: std::get throws when the call carried a binary body.
    call.resolver.resolve(std::get<json>(call.payload));
  } else if (call.command == "fail") {
    call.resolver.reject("the command failed on purpose");
  } else if (call.command == "stream") {
    // Three messages on the page's channel from another thread, then the answer.
    auto id = channel_argument(call, "onEvent");
    // An argument that is no channel, such as {onEvent: 5}, ends here with an error, before a
    // thread is started.
    if (!id) {
      call.resolver.reject("no channel");
      return true;
    }
    // The thread outlives this function and `call` with it, so it takes its own sender, id and
    // shared resolver and touches nothing of `call` later.
    std::thread([send = call.channel, id = *id, resolver = call.resolver.share()] {
      for (int n = 0; n < 3; ++n) send(id, json{{"n", n}});
      // Sent after the three messages, though the page may still see the answer before it has
      // handled them all.
      resolver.resolve("done");
    }).detach();
  } else if (call.command == "hold_channel") {
    // Keeps the page's channel for the test to send on later.
    held_channels().emplace_back(call.channel, channel_argument(call, "onEvent").value_or(0));
    // Answers with the channel's id, which lets a test compare the ids that two pages handed out.
    call.resolver.resolve(held_channels().back().second);
  } else if (call.command == "bytes") {
    const auto* raw = std::get_if<std::vector<std::uint8_t>>(&call.payload);
    // A call whose body is JSON gets the text "not bytes", so a body that arrived in the wrong
    // form shows up in the answer.
    call.resolver.resolve(raw ? json(raw->size()) : json("not bytes"));
  } else {
    // Names are compared exactly, so "Echo" ends here as well.
    return false;
  }
  return true;
}

// Answers "plugin:updater|check" with the feed address the manifest gave it.
Plugin settings_echo_plugin() {
  // Both functions below hold this one string: configure writes it and the command reads it. If
  // configure never ran, the command would answer "not configured".
  auto endpoint = std::make_shared<std::string>("not configured");
  Plugin plugin{"updater", [endpoint](std::string_view command, Invoke& call) {
                  if (command != "check") return false;
                  call.resolver.resolve(*endpoint);
                  return true;
                }};
  plugin.configure = [endpoint](const Manifest& manifest) {
    // The plugin settings are held in the manifest as JSON text, so they are parsed before the
    // address is picked out.
    const auto plugins = nlohmann::json::parse(manifest.plugins);
    *endpoint = plugins["updater"]["endpoints"][0].get<std::string>();
  };
  return plugin;
}

AppBuilder test_builder() {
  AppBuilder builder;
  builder.plugin(settings_echo_plugin());
  // The opener given to the shell plugin reports success without starting a browser, so an
  // accepted address is answered with null and nothing opens on the test machine.
  builder.plugin(process_plugin())
      .plugin(
          shell_plugin([](const std::string&) -> std::expected<void, std::string> { return {}; }))
      .invoke_handler(test_commands);
  return builder;
}

// Every test gets a shell and a page of its own, so marks left in `window` do not reach the next
// test.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loaded_ = open_shell(test_builder(), build_manifest(fixture().asset_set()));
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use the view
    // without a check.
    ASSERT_NE(loaded_.view, nullptr);
  }
  json js(const std::string& body) { return run_js(loaded_.view, body); }
  // `args` is JavaScript source and not JSON, so a test can pass a function or a Uint8Array. The
  // result is {ok: value} or {err: error}, which lets one comparison tell success from refusal.
  json invoke(const std::string& command, const std::string& args = "{}") {
    // The command goes in as a JSON string, which quotes it properly for the script.
    return js("try { return {ok: await window.__VOXHAVEN__.invoke(" + json(command).dump() + ", " +
              args + ")}; } catch (e) { return {err: e}; }");
  }
  LoadedShell loaded_;
};

TEST_F(ShellTest, WindowOpensCentredAtItsSizeWithTitleIconAndMinimum) {
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(loaded_.view)));
  // Size and position mean little until the window is mapped, so nothing is read before that.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  int w = 0, h = 0, x = 0, y = 0;
  // The X server places and sizes the window a little after it is mapped; each check
  // below waits for the expected geometry and then reports what there is.
  const auto geometry_is = [&](int want_w, int want_h, bool centred) {
    // Each round stores what it read in w, h, x and y, so after a timeout the checks below fail
    // with the last real geometry. A negative `want_h` leaves the height out of the condition.
    return pump_until([&] {
      gtk_window_get_size(window, &w, &h);
      gtk_window_get_position(window, &x, &y);
      return w == want_w && (want_h < 0 || h == want_h) &&
             (!centred || (std::abs(x - (screen.width - want_w) / 2) <= 2 &&
                           std::abs(y - (screen.height - want_h) / 2) <= 2));
    });
  };
  geometry_is(980, 780, true);
  EXPECT_EQ(w, 980);
  EXPECT_EQ(h, 780);
  // On a screen 1280 wide the expected x is (1280 - 980) / 2 = 150, and 148 to 152 passes.
  EXPECT_NEAR(x, (screen.width - 980) / 2, 2);
  EXPECT_NEAR(y, (screen.height - 780) / 2, 2);
  EXPECT_STREQ(gtk_window_get_title(window), "Quellora Voxhaven");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  // These are the dimensions of the icon the manifest supplies, so a different icon size needs new
  // numbers here.
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 16);

  // Asks for less than the minimum; the window has to stop at 820 by 640 instead of reaching 400
  // by 300.
  gtk_window_resize(window, 400, 300);
  geometry_is(820, 640, false);
  EXPECT_EQ(w, 820);
  EXPECT_EQ(h, 640);
  gtk_window_resize(window, 1500, 1000);
  // The -1 waits for the width alone, and the height is not checked afterwards either.
  geometry_is(1500, -1, false);
  EXPECT_EQ(w, 1500) << "no maximum size";
}

TEST_F(ShellTest, WindowShowHideAndFocusThroughTheHandle) {
  auto window = loaded_.shell->get_window("main");
  ASSERT_NE(window, nullptr);
  // A label that no window has gives null, not the main window.
  EXPECT_EQ(loaded_.shell->get_window("other"), nullptr);
  EXPECT_TRUE(window->is_visible());
  ASSERT_TRUE(window->hide());
  EXPECT_FALSE(window->is_visible());
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  EXPECT_TRUE(window->is_visible());
  // The page's own module script set this value when it ran; reading it back after the hide and
  // show proves the document is still loaded.
  EXPECT_EQ(js("return document.body.dataset.ready"), "yes") << "the page survives a hide";
}

TEST_F(ShellTest, EveryStoredAssetIsServedWithItsExactBytesAndType) {
  // Looked up with at(), which throws for an unknown path, so a file added to the fixture needs
  // its type here too.
  const std::map<std::string, std::string> types{{"/index.html", "text/html"},
                                                 {"/assets/app.js", "text/javascript"},
                                                 {"/assets/style.css", "text/css"},
                                                 {"/icon.png", "image/png"}};
  for (const auto& file : fixture().files()) {
    // The bytes come back as an array of numbers, since JSON text could not carry arbitrary binary
    // data unchanged.
    json got =
        js("const r = await fetch(" + json(file.path).dump() +
           ");"
           "const b = new Uint8Array(await r.arrayBuffer());"
           "return {status: r.status, type: r.headers.get('content-type'), bytes: Array.from(b)};");
    SCOPED_TRACE(file.path);
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], types.at(file.path));
    std::vector<std::uint8_t> expected(file.bytes.begin(), file.bytes.end());
    // The table holds Brotli streams while `file.bytes` is the plain content, so equality also
    // shows that the page receives the data unpacked and complete.
    EXPECT_EQ(got["bytes"].get<std::vector<std::uint8_t>>(), expected);
  }
}

TEST_F(ShellTest, PathsOutsideTheTableAreNotFound) {
  // Lookup is by the exact path: another case, a trailing slash or an encoded space at the end
  // does not match, and neither "/" nor a folder falls back to index.html.
  for (std::string path : {"/Index.html", "/INDEX.HTML", "/assets/", "/", "/missing.js",
                           "/assets/app.js/", "/index.html%20"}) {
    json got = js("const r = await fetch(" + json(path).dump() + "); return r.status;");
    EXPECT_EQ(got, 404) << path;
  }
}

TEST_F(ShellTest, HtmlCarriesThePolicyWithTheScriptHashAndOtherFilesDoNot) {
  json got =
      js("const h = (await fetch('/index.html')).headers.get('content-security-policy');"
         "const c = (await fetch('/assets/app.js')).headers.get('content-security-policy');"
         "return [h, c];");
  const std::string hash = fixture().asset_set().global_script_hashes[0].data();
  std::string expected = content_security_policy();
  // "script-src 'self'" is 17 characters long, so the hash goes in right behind it, with a space
  // in front, and the rest of the policy must stay as it was.
  expected.replace(expected.find("script-src 'self'") + 17, 0, " " + hash);
  EXPECT_EQ(got[0], expected);
  // get() answers null for an absent header, so the script file must carry no policy at all, not
  // an empty one.
  EXPECT_TRUE(got[1].is_null());
}

// One row: whether the manifest keeps its policy, and which of the three scripts besides the
// page's own module are then expected to run.
struct PolicyCase {
  const char* name;
  bool with_policy;
  bool inline_runs, hashed_runs, foreign_runs;
};

class PolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTest, ThePolicyDecidesWhichScriptsRun) {
  const PolicyCase& c = GetParam();
  Manifest manifest = build_manifest(fixture().asset_set());
  // An empty policy text in this copy of the manifest switches the policy off; the fixture itself
  // is not changed.
  if (!c.with_policy) manifest.security.csp.clear();
  // Static because the scheme handler below is a C callback without captures. It keeps its value
  // between the parameter rows, so it is set back to zero each time.
  static std::atomic<int> foreign_requests;
  foreign_requests = 0;
  LoadedShell loaded = open_shell(test_builder(), std::move(manifest), [](WebKitWebContext* ctx) {
    // Marked secure so that mixed-content rules do not stop the foreign script; what is left to
    // decide is the policy.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(ctx), "foreign");
    webkit_web_context_register_uri_scheme(
        ctx, "foreign",
        [](WebKitURISchemeRequest* r, gpointer) {
          ++foreign_requests;
          const char js[] = "window.foreignRan = true;";
          GInputStream* s = g_memory_input_stream_new_from_data(js, sizeof js - 1, nullptr);
          webkit_uri_scheme_request_finish(r, s, sizeof js - 1, "text/javascript");
          g_object_unref(s);
        },
        nullptr, nullptr);
  });
  ASSERT_NE(loaded.view, nullptr);
  // Loading is waited for inside the page, so a false flag means that the script was refused and
  // not that it was still to run.
  json got = run_js(
      loaded.view,
      std::string(kUntilLoaded) +
          "return [!!window.moduleRan, !!window.inlineRan, !!window.hashedRan, !!window.foreignRan,"
          " getComputedStyle(document.body).backgroundColor];");
  // If the page never finished loading, the answer is a sentence and not an array, and it is
  // printed here.
  ASSERT_TRUE(got.is_array()) << got;
  EXPECT_TRUE(got[0]) << "the page's own module always runs";
  EXPECT_EQ(got[1], c.inline_runs);
  EXPECT_EQ(got[2], c.hashed_runs);
  EXPECT_EQ(got[3], c.foreign_runs);
  // A refused script must not even be requested: with the policy on, the scheme handler has to
  // stay uncalled.
  EXPECT_EQ(foreign_requests > 0, c.foreign_runs);
  EXPECT_EQ(got[4], "rgb(10, 200, 30)");
}

// With the policy, the one inline script whose hash is listed runs and the plain inline and
// foreign ones do not; without it all three run. The row's name becomes the end of the test's
// name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shell, PolicyTest,
                         ::testing::Values(PolicyCase{"policy", true, false, true, false},
                                           PolicyCase{"no_policy", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, CallsAreAnsweredWithResultsOrErrors) {
  struct Case {
    std::string command, args;
    json answer;
  };
  // Two refusals are told apart: an unprefixed name that the handler does not know is "not found",
  // while a plugin command outside the permitted ones is "not allowed". For plugin:shell|open the
  // scheme of the address decides, so file: is refused and https: accepted.
  const std::vector<Case> cases{
      {"echo", "{a: 1, b: ['x', null]}", {{"ok", {{"a", 1}, {"b", {"x", nullptr}}}}}},
      {"fail", "{}", {{"err", "the command failed on purpose"}}},
      {"bytes", "new Uint8Array([1, 2, 3])", {{"ok", 3}}},
      {"nope", "{}", {{"err", "Command nope not found"}}},
      {"Echo", "{}", {{"err", "Command Echo not found"}}},
      {"plugin:app|version", "{}", {{"ok", "0.1.3"}}},
      {"plugin:window|set_title", "{title: 'x'}", {{"err", "plugin:window|set_title not allowed"}}},
      {"plugin:app|launch", "{}", {{"err", "plugin:app|launch not allowed"}}},
      {"plugin:shell|open",
       "{path: 'file:///etc/passwd'}",
       {{"err",
         "Refused to open file:///etc/passwd: only http and https addresses can be opened"}}},
      {"plugin:shell|open", "{path: 'https://example.org/x'}", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.command;
}

TEST_F(ShellTest, PluginsReadTheirSettingsFromTheManifest) {
  // The address can only come from the plugin's configure function, so this shows that the shell
  // called it with the manifest before the page's first call.
  EXPECT_EQ(invoke("plugin:updater|check"),
            (json{{"ok", "https://quellora.app/updates/voxhaven-stable/latest.json"}}));
}

TEST_F(ShellTest, AFunctionArgumentBecomesAChannelThatReceivesMessagesInOrder) {
  // The script returns the command's answer, while the messages collect in window.seen for the
  // check further down.
  EXPECT_EQ(js("window.seen = [];"
               "return await window.__VOXHAVEN__.invoke('stream', {onEvent: m => seen.push(m.n), "
               "other: 1})"),
            "done");
  // The answer does not wait for the page to handle the messages, so the loop runs a little longer
  // before they are read.
  pump_for(0.2);
  EXPECT_EQ(js("return seen"), json::parse("[0, 1, 2]"));
  EXPECT_EQ(invoke("stream", "{onEvent: 5}"), (json{{"err", "no channel"}}));
}

TEST_F(ShellTest, AChannelEndsWithThePageThatPassedIt) {
  // The list is shared by the whole process; entries 0 and 1 below must be this test's own.
  held_channels().clear();
  const char* hold =
      "window.seen = [];"
      "return await window.__VOXHAVEN__.invoke('hold_channel', {onEvent: m => seen.push(m)})";
  const json old_id = js(hold);
  webkit_web_view_reload(loaded_.view);
  // The reload has to finish first, or the next script could still run in the old page and pass
  // its channel from there.
  pump_until([&] { return !webkit_web_view_is_loading(loaded_.view); });
  // The new page's first channel has the same id as the old page's.
  ASSERT_EQ(js(hold), old_id);
  // Entry 0 came from the old page and entry 1 from the new one.
  ASSERT_EQ(held_channels().size(), 2u);
  // Both senders use the same id, so the id alone cannot keep this message out of the new page;
  // the sender has to know which page it belongs to.
  held_channels()[0].first(held_channels()[0].second, "for the old page");
  held_channels()[1].first(held_channels()[1].second, "for this page");
  pump_for(0.2);
  EXPECT_EQ(js("return seen"), json::parse(R"(["for this page"])"));
}

TEST_F(ShellTest, ProcessExitEndsTheLoopWithTheCode) {
  // The call is still answered, and the test process lives on: exiting means that the shell stores
  // the code and asks its loop to end.
  EXPECT_EQ(invoke("plugin:process|exit", "{code: 7}"), (json{{"ok", nullptr}}));
  EXPECT_EQ(loaded_.shell->exit_code(), 7);
}

TEST_F(ShellTest, EventsReachEveryListenerOfTheirName) {
  // Two listeners share one event name and a third has another; `un1` keeps the function that
  // removes the first.
  js("window.got = []; const api = window.__VOXHAVEN__;"
     "window.un1 = await api.listen('engine-status', e => got.push(['one', e.payload]));"
     "await api.listen('engine-status', e => got.push(['two', e.payload]));"
     "await api.listen('config-changed', e => got.push(['config', e.payload]));");
  loaded_.shell->emit("engine-status", R"({"running":true})");
  // The main thread waits in join() and runs no events meanwhile, so emit on another thread must
  // return without needing the main loop.
  std::thread([&] { loaded_.shell->emit("config-changed", R"({"x":1})"); }).join();
  loaded_.shell->emit("nobody-listens", "{}");
  // A payload that is not JSON reaches nobody: the expected list has no entry for it, and the
  // listeners go on working afterwards.
  loaded_.shell->emit("engine-status", "not json");
  pump_for(0.2);
  EXPECT_EQ(js("return got"), json::parse(R"([["one",{"running":true}],["two",{"running":true}],
                                               ["config",{"x":1}]])"));
  // After the first listener is removed, the second one of the same name must still be called.
  js("await window.un1(); window.got = [];");
  loaded_.shell->emit("engine-status", "2");
  pump_for(0.2);
  EXPECT_EQ(js("return got"), json::parse(R"([["two",2]])"));
}

// What the window asked the browser to open, instead of going there itself.
std::vector<std::string> opened_in_browser;

// Replaces the step that would start a browser with one that notes the address and reports
// success.
gtk::ShellOptions recording_options() {
  gtk::ShellOptions options;
  options.open_in_browser = [](const std::string& url) -> std::expected<void, std::string> {
    opened_in_browser.push_back(url);
    return {};
  };
  return options;
}

class GuardedShellTest : public ShellTest {
 protected:
  // Opens the shell itself instead of calling the base SetUp, because the options have to be given
  // at creation. The record is global, so it is emptied for each test.
  void SetUp() override {
    opened_in_browser.clear();
    loaded_ =
        open_shell(test_builder(), build_manifest(fixture().asset_set()), {}, recording_options());
    ASSERT_NE(loaded_.view, nullptr);
  }
  std::string uri() const { return webkit_web_view_get_uri(loaded_.view); }
};

TEST_F(GuardedShellTest, CallsFromAnotherOriginAreRefusedAndGetNoBridge) {
  // A foreign page in the same view, with the navigation guard out of the way.
  webkit_web_context_register_uri_scheme(
      loaded_.shell->web_context(), "other",
      [](WebKitURISchemeRequest* r, gpointer) {
        const char html[] = "<!doctype html><title>other</title>";
        GInputStream* s = g_memory_input_stream_new_from_data(html, sizeof html - 1, nullptr);
        webkit_uri_scheme_request_finish(r, s, sizeof html - 1, "text/html");
        g_object_unref(s);
      },
      nullptr, nullptr);
  // Finds the handler by its signal, so that just the shell's navigation decision is switched off;
  // left on, it would keep the view from leaving the program's page.
  const gulong guard = g_signal_handler_find(loaded_.view, G_SIGNAL_MATCH_ID,
                                             g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW),
                                             0, nullptr, nullptr, nullptr);
  ASSERT_NE(guard, 0U);
  g_signal_handler_block(loaded_.view, guard);
  webkit_web_view_load_uri(loaded_.view, "other://site/page.html");
  // Both conditions are needed, because the view can report the new address while the page is
  // still loading.
  ASSERT_TRUE(pump_until([&] {
    return uri() == "other://site/page.html" && !webkit_web_view_is_loading(loaded_.view);
  })) << uri();
  g_signal_handler_unblock(loaded_.view, guard);

  EXPECT_EQ(js("return typeof window.__VOXHAVEN__"), "undefined")
      << "the bridge is the program page's only";
  int before = commands_run;
  // Goes to the ipc address directly, as a page without the bridge could try. A failed fetch
  // ("blocked") and any status but 200 both count as refused, and the counter then shows that no
  // command ran.
  json got =
      js("try { const r = await fetch('ipc://localhost/echo', {method: 'POST',"
         " headers: {'Content-Type': 'application/json'}, body: '{}'}); return r.status; }"
         " catch (e) { return 'blocked'; }");
  EXPECT_NE(got, 200) << got;
  EXPECT_EQ(commands_run, before) << "the handler never saw the call";
}

TEST_F(GuardedShellTest, TheWindowStaysOnItsPageAndWebAddressesGoToTheBrowser) {
  const std::string home = uri();
  ASSERT_EQ(home, "voxhaven://localhost/index.html");
  // The mark lives in the current document; any real navigation or reload would lose it.
  js("window.mark = 'kept'");
  // `opened` lists the addresses that must be handed to the browser. An empty list means the
  // attempt is dropped entirely: the window stays and no browser is asked.
  const struct {
    const char* script;
    std::vector<std::string> opened;
  } cases[] = {
      {"location.href = 'https://example.org/help'", {"https://example.org/help"}},
      // A script's own pop-up is stopped before it gets this far.
      {"window.open('http://example.org/new')", {}},
      {"const a = document.createElement('a'); a.href = 'https://example.org/a'; a.target = "
       "'_blank';"
       " document.body.append(a); a.click();",
       {"https://example.org/a"}},
      {"location.href = 'file:///etc/passwd'", {}},
      {"location.href = 'data:text/html,<b>x</b>'", {}},
      {"location.href = 'voxhaven://elsewhere/index.html'", {}},
      {"window.open('/index.html')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    opened_in_browser.clear();
    js(c.script);
    // Navigation is decided in the main loop after the script has returned, so it gets time to
    // happen, or to be refused, before the checks.
    pump_for(0.3);
    EXPECT_EQ(opened_in_browser, c.opened);
    EXPECT_EQ(uri(), home);
    EXPECT_EQ(js("return window.mark"), "kept") << "the page was not replaced";
  }
  // Runs last because it changes the address, which every row above expects to equal `home`.
  js("location.hash = 'devices'");
  EXPECT_EQ(uri(), home + "#devices") << "moving within the page is fine";
}

TEST_F(GuardedShellTest, OversizedOddlyAddressedAndOutOfRangeCallsAreRefused) {
  // The limit is inclusive: 1048576 bytes (1024 * 1024) pass and one byte more is refused.
  EXPECT_EQ(invoke("bytes", "new Uint8Array(1048576)"), (json{{"ok", 1048576}}));
  EXPECT_EQ(invoke("bytes", "new Uint8Array(1048577)"),
            (json{{"err", "the call's body is larger than 1048576 bytes"}}));
  // The same limit holds for a JSON body, here a little over two million characters.
  EXPECT_EQ(invoke("echo", "{pad: 'x'.repeat(2 * 1048576)}"),
            (json{{"err", "the call's body is larger than 1048576 bytes"}}));
  // Read after the calls above, since the accepted one has raised the counter.
  const int before = commands_run;
  // Uses fetch because the bridge would not address another host. The refusal is status 403 with
  // the reason as a JSON string.
  EXPECT_EQ(js("const r = await fetch('ipc://elsewhere/echo', {method: 'POST',"
               " headers: {'Content-Type': 'application/json'}, body: '{}'});"
               "return [r.status, await r.json()];"),
            json::parse(R"([403, "calls are accepted only at ipc://localhost/"])"));
  EXPECT_EQ(commands_run, before);
  // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold; the largest that fits,
  // 4294967295, is accepted and comes back as the answer.
  EXPECT_EQ(invoke("plugin:event|listen", "{event: 'engine-status', handler: 4294967296}"),
            (json{{"err", "invalid args `handler` for command `listen`: expected u32"}}));
  EXPECT_EQ(invoke("plugin:event|listen", "{event: 'engine-status', handler: 4294967295}"),
            (json{{"ok", 4294967295U}}));
}

struct CloseCase {
  const char* name;
  std::optional<bool> minimize_to_tray;  // nothing: no AppState managed
  bool tray;                             // an XEmbed system tray runs
  // True when closing must hide the window and keep its page, false when it must destroy the
  // window and end the loop.
  bool hidden_and_kept;
};

// An XEmbed system tray on the test's display, for as long as the object lives.
class TrayerProcess {
 public:
  TrayerProcess() {
    gchar* argv[] = {const_cast<gchar*>("trayer"), const_cast<gchar*>("--edge"),
                     const_cast<gchar*>("top"), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_,
                       &error)) {
      // ASSERT_ macros cannot be used in a constructor, so the failure is recorded and the object
      // stays with pid 0.
      ADD_FAILURE() << "cannot start trayer: " << error->message;
      g_error_free(error);
    }
  }
  ~TrayerProcess() {
    // Needed when the start failed: kill with pid 0 would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  GPid pid_ = 0;
};

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, CloseHidesWhenMinimizeToTrayIsSetOrTheStateIsMissing) {
  const CloseCase& c = GetParam();
  AppBuilder builder = test_builder();
  // An empty optional manages no AppState at all, which is a different case from a state whose
  // setting is false.
  if (c.minimize_to_tray) {
    AppConfig settings;
    settings.minimize_to_tray = *c.minimize_to_tray;
    builder.manage(std::make_shared<AppState>(std::make_shared<ScriptedHost>(), settings));
  }
  builder.on_window_event(handle_window_event);
  // Declared before `loaded`, so it is destroyed after it: the tray runs for as long as the shell
  // does.
  std::optional<TrayerProcess> trayer;
  if (c.tray) trayer.emplace();
  LoadedShell loaded = open_shell(std::move(builder), build_manifest(fixture().asset_set()));
  ASSERT_NE(loaded.view, nullptr);
  if (c.tray) {
    // The tray program needs time to announce itself. Closing the window earlier would test the
    // case without a tray.
    ASSERT_TRUE(pump_until([&] { return loaded.shell->tray().has_host(); })) << "no tray came up";
  }
  auto window = loaded.shell->get_window("main");
  run_js(loaded.view, "window.mark = 'kept'");

  // Asks for a close as the title bar's button does, so the window event handler gets to decide;
  // the request is worked off by the main loop.
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(loaded.view))));
  pump_for(0.3);
  if (c.hidden_and_kept) {
    EXPECT_FALSE(window->is_visible());
    // The same handle must come back, showing that the window was hidden and not closed and built
    // again.
    ASSERT_EQ(loaded.shell->get_window("main"), window);
    EXPECT_FALSE(loaded.shell->exit_requested());
    ASSERT_TRUE(window->show());
    EXPECT_EQ(run_js(loaded.view, "return window.mark"), "kept");
  } else {
    // A closed window is no longer found under its label.
    EXPECT_EQ(loaded.shell->get_window("main"), nullptr);
    EXPECT_EQ(loaded.shell->exit_code(), 0) << "the last window closed ends the loop";
  }
}

// The window is kept when a tray runs and the setting is true or there is no state. Without a tray
// both of those close it, and a setting of false closes it even with a tray.
INSTANTIATE_TEST_SUITE_P(Shell, CloseTest,
                         ::testing::Values(CloseCase{"no_state", std::nullopt, true, true},
                                           CloseCase{"minimize_to_tray", true, true, true},
                                           CloseCase{"close", false, true, false},
                                           // Nothing would show a hidden window again.
                                           CloseCase{"no_tray_closes", true, false, false},
                                           CloseCase{"no_tray_no_state_closes", std::nullopt, false,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A set-up step that fails ends the start with the set-up hook's text; nothing after
// the failed step ran.
TEST(SetupFailure, IsReportedWithTheSetupHookText) {
  AppBuilder builder = test_builder();
  auto state = std::make_shared<AppState>(std::make_shared<ScriptedHost>(), AppConfig{});
  builder.manage(state);
  int later_steps = 0;
  // Starts from the program's own steps and swaps three of them: the menu fails, and the two
  // others count whether they were reached.
  SetupSteps steps = SetupSteps::program();
  steps.build_menu = [](AppHandle&, AppState&) -> std::expected<platform::Menu, std::string> {
    return std::unexpected("tray menu: no devices");
  };
  steps.register_shortcuts = [&](AppHandle&, const AppConfig&) -> std::expected<void, std::string> {
    ++later_steps;
    return {};
  };
  steps.spawn_watcher = [&](AppHandle&) { ++later_steps; };
  // `steps` is copied into the hook here, so replacements have to be made before this line.
  builder.setup([state, steps](AppHandle& app) {
    return setup_app(app, SetupInputs{{}, state, true, true}, steps);
  });
  auto shell = gtk::Shell::create(std::move(builder), build_manifest(fixture().asset_set()), {});
  auto opened = shell->open();
  ASSERT_FALSE(opened);
  // Tells a failure of the set-up hook from other reasons why opening can fail.
  EXPECT_TRUE(opened.error().in_setup);
  // The text of the failing step is kept word for word at the end, behind the shell's own prefix.
  EXPECT_EQ(opened.error().message,
            "Failed to setup app: error encountered during setup hook: tray menu: no devices");
  EXPECT_EQ(later_steps, 0);
  // The failed set-up must leave no tray icon and no running engine, while the window that is
  // already open stays visible.
  EXPECT_EQ(shell->tray().find_icon("main"), nullptr);
  ASSERT_NE(shell->get_window("main"), nullptr);
  EXPECT_TRUE(shell->get_window("main")->is_visible());
  EXPECT_FALSE(state->engine.status().running);
}

TEST(ProcessRestart, ReExecutesTheProgramInTheSameProcess) {
  // The probe counts the lines in this file to know which start it is on, so a leftover file under
  // the same name would make the first start look like the second.
  std::string file = std::string(g_get_tmp_dir()) + "/restart-probe-" + std::to_string(getpid());
  std::remove(file.c_str());
  // Handed over through env, so the variable is set for the probe alone and survives its restart.
  std::string env = "PROBE_FILE=" + file;
  gchar* argv[] = {const_cast<gchar*>("/usr/bin/env"), env.data(),
                   const_cast<gchar*>(RESTART_PROBE), nullptr};
  gint status = -1;
  // Waits for the probe to end, and because the restart keeps the process, this covers both
  // starts.
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                           nullptr, &status, nullptr));
  // The second start exits with 0. The first has its own codes: 2 without PROBE_FILE, 3 when no
  // page opened, 4 when the restart call came back.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "probe exit status " << status;
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.back());
  // If the restart call came back, the second line would hold its answer instead of a pid, and the
  // comparison would print it.
  EXPECT_EQ(lines[0], lines[1]) << "execv keeps the process id";
  std::remove(file.c_str());
}

// The real program: a failing autostart sync is logged and start-up goes on to the
// window, with the correction kept in memory only (no settings file is written).
TEST(ProgramStart, AutostartSyncFailureIsLoggedAndStartUpGoesOn) {
  std::string home = std::string(g_get_tmp_dir()) + "/voxhaven-start-" + std::to_string(getpid());
  g_mkdir_with_parents(home.c_str(), 0700);
  // A regular file stands where a folder is needed, so nothing can be created below it and the
  // sync fails, whatever rights the test runs with.
  std::ofstream(home + "/autostart") << "a file where the autostart folder belongs\n";
  // Works on a copy, so the test's own environment is untouched. g_environ_setenv may move the
  // list, hence the assignment each time.
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "XDG_CONFIG_HOME", home.c_str(), TRUE);
  env = g_environ_setenv(env, "NO_COLOR", "1", TRUE);
  gchar* argv[] = {const_cast<gchar*>(VOXHAVEN_PROGRAM), nullptr};
  GPid pid;
  gint out_fd;
  // Without DO_NOT_REAP_CHILD, GLib would not leave a child of ours to wait for, and the waitpid
  // calls below rely on one. Just the standard output is piped.
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                       nullptr, &pid, nullptr, &out_fd, nullptr, nullptr));
  g_strfreev(env);
  std::string output;
  FILE* out = fdopen(out_fd, "r");
  char line[4096];
  // The text is searched before the next read: once the line is there, another fgets could block
  // for as long as the program keeps running silently. If the program ends early, fgets returns
  // null and the checks below report what was read.
  while (output.find("autostart sync: ") == std::string::npos && fgets(line, sizeof line, out))
    output += line;
  EXPECT_NE(output.find("WARN"), std::string::npos) << output;
  EXPECT_NE(output.find("quellora_voxhaven"), std::string::npos) << output;
  EXPECT_NE(output.find("autostart sync: "), std::string::npos) << output;
  // Still running after start-up: the window is up and the loop runs.
  pump_for(2.0);
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended during start-up";
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Closes `out_fd` too, and comes after the program has ended, so the program never writes to a
  // closed pipe.
  fclose(out);
  EXPECT_FALSE(g_file_test((home + "/quellora-voxhaven/config.json").c_str(), G_FILE_TEST_EXISTS));
  g_spawn_close_pid(pid);
  std::filesystem::remove_all(home);
}

// The real program with a device in the settings file's place: it starts on the
// default settings (it used to run out of memory at once on /dev/zero, and to read
// /dev/urandom for ever) and says why, and leaves the link alone.
TEST(ProgramStart, ADeviceAsTheSettingsFileLoadsTheDefaults) {
  // Both rounds use the same folder name, so each has to clear it away at its end or creating the
  // link would fail in the next.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    const std::string home =
        std::string(g_get_tmp_dir()) + "/voxhaven-odd-" + std::to_string(getpid());
    const std::string settings = home + "/quellora-voxhaven/config.json";
    std::filesystem::create_directories(home + "/quellora-voxhaven");
    std::filesystem::create_symlink(device, settings);
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "XDG_CONFIG_HOME", home.c_str(), TRUE);
    env = g_environ_setenv(env, "NO_COLOR", "1", TRUE);
    gchar* argv[] = {const_cast<gchar*>(VOXHAVEN_PROGRAM), nullptr};
    GPid pid;
    gint out_fd;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                         nullptr, &pid, nullptr, &out_fd, nullptr, nullptr));
    g_strfreev(env);
    // Read what it logs for a while, without waiting on a program that hangs.
    fcntl(out_fd, F_SETFL, O_NONBLOCK);
    std::string output;
    // The complete line, with its line break, so a message cut off or worded differently does not
    // match.
    const std::string expected =
        "WARN quellora_voxhaven: Settings file " + settings +
        " ignored: not a regular file (a character device); using the default settings\n";
    // The pipe does not block: when it is empty, read returns -1, the inner loop ends and the
    // condition is tried again later. Text is added to `output` across rounds, so a line that
    // arrives in pieces is still found.
    pump_until(
        [&] {
          char chunk[4096];
          for (ssize_t n; (n = read(out_fd, chunk, sizeof chunk)) > 0;)
            output.append(chunk, static_cast<std::size_t>(n));
          return output.find(expected) != std::string::npos;
        },
        20.0);
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    pump_for(1.0);
    // The defaults have to carry the program past the warning, so it must still be running a
    // second later.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended during start-up\n" << output;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out_fd);
    g_spawn_close_pid(pid);
    // Looks at the link itself and not at the device behind it, so a settings file written in its
    // place would be noticed.
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    // Removes the link without following it.
    std::filesystem::remove_all(home);
  }
}

// The program's own page as the program serves it.
TEST(ProgramPage, RendersWithItsTitleAndBannersHidden) {
  // The page checks for updates at start; a copy that is not installed is offered none.
  AppBuilder builder;
  builder.plugin(updater_plugin(std::make_shared<platform::CurlHttpClient>(),
                                std::make_shared<platform::LinuxInstaller>(std::nullopt)));
  // Uses the program's generated manifest, so the real page and its policy are loaded and not the
  // fixture.
  LoadedShell loaded = open_shell(std::move(builder), generated_context());
  ASSERT_NE(loaded.view, nullptr);
  // The page's start-up ends with its update check, which leaves the banner's phase
  // set; until then a step may still show or hide a banner. The banners are counted
  // in one go, with no await between the query and the count.
  json got = run_js(loaded.view,
                    std::string(kUntilLoaded) +
                        "const banner = document.getElementById('app-update-banner');"
                        "if (!await until(() => banner && banner.dataset.phase !== undefined))"
                        "  return 'the start-up update check never ended';"
                        "const banners = [...document.querySelectorAll('[hidden]')];"
                        "const hidden = banners.length;"
                        "const shown = banners.filter(b => b.getClientRects().length > 0).length;"
                        "return {title: document.title, version: await "
                        "window.__VOXHAVEN__.invoke('plugin:app|version'), hidden, shown};");
  // When one of the waits in the script gives up, it returns a sentence instead of an object, and
  // that sentence is printed here.
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["title"], "Quellora Voxhaven");
  EXPECT_EQ(got["version"], "0.1.3");
  // Without at least one hidden element, the check for zero shown ones would pass on an empty
  // page.
  EXPECT_GT(got["hidden"].get<int>(), 0);
  EXPECT_EQ(got["shown"], 0) << "hidden banners take no space";

  cairo_surface_t* shot = nullptr;
  webkit_web_view_get_snapshot(
      loaded.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer out) {
        *static_cast<cairo_surface_t**>(out) =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
      },
      &shot);
  // The snapshot is delivered through the main loop. A failed one leaves `shot` null, so it ends
  // here as a timeout.
  ASSERT_TRUE(pump_until([&] { return shot != nullptr; }));
  // Cairo requires a flush before the pixels are read directly from memory.
  cairo_surface_flush(shot);
  int width = cairo_image_surface_get_width(shot), height = cairo_image_surface_get_height(shot);
  EXPECT_EQ(width, 980);
  EXPECT_EQ(height, 780);
  // A rendered page has many colours; a blank or failed one has a handful.
  std::set<std::uint32_t> colours;
  const unsigned char* data = cairo_image_surface_get_data(shot);
  // Every third pixel in both directions is enough: 980 by 780 gives 327 * 260 = 85020 samples.
  // Rows are found by the stride, which may be longer than the width times 4.
  for (int y = 0; y < height; y += 3)
    for (int x = 0; x < width; x += 3)
      colours.insert(*reinterpret_cast<const std::uint32_t*>(
          data + y * cairo_image_surface_get_stride(shot) + x * 4));
  EXPECT_GT(colours.size(), 50u);
  // With this variable set, the picture is also saved in that folder for a person to look at.
  if (const char* dir = std::getenv("VOXHAVEN_SHOT_DIR"))
    cairo_surface_write_to_png(shot, (std::string(dir) + "/program-page.png").c_str());
  cairo_surface_destroy(shot);
}

}  // namespace
}  // namespace voxhaven::testing

// TEST registers its test before main starts, so the tests defined below this function run as
// well. GTK is initialised first, because the tests create windows, and takes its own options out
// of the arguments before GoogleTest reads the rest.
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace voxhaven::testing {
namespace {

// The tray and the shortcut service are the shell's own, and a shortcut press reaches
// the handler given to the builder, with the shell as the application handle.
TEST(ShellServices, ShortcutPressesReachTheBuilderHandlerWithTheHandle) {
  // Declared before the shell because the shortcut handler refers to both; they have to outlive
  // it.
  std::vector<std::pair<std::string, platform::ShortcutState>> events;
  AppHandle* handle_seen = nullptr;
  AppBuilder builder = test_builder();
  builder.on_shortcut([&](AppHandle& app, const platform::ShortcutEvent& event) {
    handle_seen = &app;
    events.emplace_back(shortcut_text_form(event.shortcut), event.state);
  });
  LoadedShell loaded = open_shell(std::move(builder), build_manifest(fixture().asset_set()));
  ASSERT_NE(loaded.view, nullptr);

  // The order in which the modifiers are written does not matter later: the handler's text form
  // has its own, "shift+control+alt+KeyM".
  const auto shortcut = parse_shortcut("Ctrl+Alt+Shift+M");
  ASSERT_TRUE(shortcut.has_value());
  ASSERT_TRUE(loaded.shell->shortcuts().register_shortcut(*shortcut).has_value());
  // Sends real key events through the X server, so the shortcut has to be registered there first.
  // The events wait until the loop below runs.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+shift+m"), 0);
  // One stroke gives two events, the press and then the release, so the wait is for both.
  EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }, 10.0));
  // Gives the key combination back before the checks, so a failing check cannot leave it
  // registered.
  loaded.shell->shortcuts().unregister_all();

  // The wait accepts two or more; this check rules out extra events, and the indexes below depend
  // on it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            std::pair(std::string("shift+control+alt+KeyM"), platform::ShortcutState::Pressed));
  EXPECT_EQ(events[1].second, platform::ShortcutState::Released);
  // The shell is itself the application handle, so the handler must have received this very object
  // and not a copy or a wrapper.
  EXPECT_EQ(handle_seen, static_cast<AppHandle*>(loaded.shell.get()));

  // The image is 16 by 16 pixels of 4 bytes each, 1024 bytes in all; the length must match the
  // width and height given after it.
  platform::TrayIconOptions icon{.id = "main",
                                 .image = {std::vector<std::uint8_t>(16 * 16 * 4, 255), 16, 16},
                                 .menu = {},
                                 .tooltip = "Quellora Voxhaven · Stopped",
                                 .on_menu_event = {},
                                 .on_icon_event = {}};
  ASSERT_TRUE(loaded.shell->tray().create_icon(std::move(icon)).has_value());
  // The icon is found under the id it was created with.
  EXPECT_NE(loaded.shell->tray().find_icon("main"), nullptr);
}

}  // namespace
}  // namespace voxhaven::testing
