/*
 * Runs the shell, its page and the test on one thread: nothing in the page or the window moves
 * unless the default main context is iterated, so every wait here goes through pump_until.
 * open_shell creates the shell and pumps until the page has loaded, after which run_js can start a
 * script in the view and pump until its answer arrives. FixturePage supplies the content, keeping
 * the plain bytes for comparison beside the Brotli streams that are served.
 */
#include "harness.h"

#include <chrono>
#include <thread>

#include <brotli/encode.h>

#include "support/files.h"

namespace voxhaven::testing {

// `done` is asked before the clock, so a condition that already holds succeeds even with no time
// left.
bool pump_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so `done` and the deadline are looked at again soon; the short
    // sleep, taken only when nothing was dispatched, keeps the wait from using a whole processor.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(double seconds) {
  // The condition never holds, so the loop runs for the full time and the false result means
  // nothing.
  pump_until([] { return false; }, seconds);
}

nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  // The value crosses from the page as JSON text. An Error has no enumerable fields and would turn
  // into {}, so it is sent as its string; other thrown values go as they are.
  std::string wrapped =
      "try { const v = await (async () => {" + body +
      "})(); return JSON.stringify(v === undefined ? null : v); }"
      " catch (e) { return JSON.stringify({thrown: e instanceof Error ? String(e) : e}); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* s = jsc_value_to_string(value);
          r->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          // "js_error" marks a call that itself failed or timed out, as opposed to "thrown", which
          // the page's script produced.
          r->text = nlohmann::json{{"js_error", error ? error->message : "?"}}.dump();
          if (error) g_error_free(error);
        }
        r->done = true;
      },
      &result);
  if (!pump_until([&] { return result.done; }, 60.0))
    return nlohmann::json{{"js_error", "timeout"}};
  // With exceptions off, text that is not JSON gives a discarded value, which then fails the
  // caller's comparison.
  return nlohmann::json::parse(result.text, nullptr, false);
}

std::vector<std::uint8_t> brotli(const std::string& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  // `size` goes in as the room in the buffer and comes back as the length written, to which the
  // buffer is then cut.
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  return "'sha256-" + test::sha256_base64(bytes) + "'";
}

namespace {

const std::string kHashedInline = "window.hashedRan = true;";

std::string binary_image() {
  std::string png = "\x89PNG\r\n\x1a\n";
  // 37 is odd, so the low bytes run through all 256 values before repeating, zero included; a path
  // that treats the file as text or stops at a zero byte would change it.
  for (int i = 0; i < 600; ++i) png.push_back(static_cast<char>((i * 37) & 0xff));
  png.push_back('\0');
  return png;
}

}  // namespace

FixturePage::FixturePage() {
  files_ = {
      {"/index.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Shell fixture</title>"
       "<link rel=\"stylesheet\" href=\"/assets/style.css\">"
       "<script type=\"module\" src=\"/assets/app.js\"></script>"
       "<script>" +
           kHashedInline +
           "</script>"
           "<script>window.inlineRan = true;</script>"
           "<script src=\"foreign://elsewhere/evil.js\"></script>"
           "</head><body style=\"margin:0\"><h1 id=\"title\">Fixture</h1>"
           "<div id=\"banner\" class=\"banner\" hidden>Banner</div></body></html>"},
      {"/assets/app.js", "window.moduleRan = true; document.body.dataset.ready = 'yes';\n"},
      {"/assets/style.css", "body { background: rgb(10, 200, 30); }\n.banner { color: red; }\n"},
      {"/icon.png", binary_image()},
  };
  for (const auto& f : files_) streams_.push_back(brotli(f.bytes));
  for (std::size_t i = 0; i < files_.size(); ++i) table_.push_back({files_[i].path, streams_[i]});
  hash_ = script_hash(kHashedInline);
  // `hashes_` holds a view into `hash_`, so the string has to be set first and stay unchanged
  // afterwards.
  hashes_ = {hash_};
}

StoredAssetSet FixturePage::asset_set() const { return {table_, hashes_}; }

LoadedShell open_shell(AppBuilder builder, Manifest manifest,
                       const std::function<void(WebKitWebContext*)>& before_open,
                       gtk::ShellOptions options) {
  LoadedShell loaded;
  loaded.shell = gtk::Shell::create(std::move(builder), std::move(manifest), std::move(options));
  // The hook runs between creation and opening, so URI schemes registered in it are there before
  // the page asks for them.
  if (before_open) before_open(loaded.shell->web_context());
  // A failed open leaves `view` null, which is what callers test.
  if (!loaded.shell->open()) return loaded;
  loaded.view = loaded.shell->web_view("main");
  bool finished = false;
  gulong id = g_signal_connect(loaded.view, "load-changed",
                               G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                               }),
                               &finished);
  pump_until([&] { return finished; }, 60.0);  // a loaded machine can take long
  // The handler writes to a local variable, so it must be gone before this function returns; later
  // loads of the same view would still call it.
  g_signal_handler_disconnect(loaded.view, id);
  return loaded;
}

}  // namespace voxhaven::testing
