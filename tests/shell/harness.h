#pragma once
// Drives the GTK shell in-process: a small fixture page, main-loop pumping and
// script evaluation in the page with the result brought back as JSON.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/manifest.h"
#include "platform/gtk/shell.h"

namespace voxhaven::testing {

// Iterates the default main context until `done` or `seconds` pass; true if done.
bool pump_until(const std::function<bool()>& done, double seconds = 15.0);
void pump_for(double seconds);

// Runs `body` as an async function in the page and returns what it returns,
// as JSON (`undefined` reads as null). A thrown value comes back as {"thrown": v}.
// It waits a minute at most for the answer; a loaded machine can be slow.
nlohmann::json run_js(WebKitWebView* view, const std::string& body);

// A prefix for run_js bodies: defines `until(condition)`, which polls the condition
// for up to 30 s and says whether it came true, and waits until the document has
// loaded (every script of the page has run by then).
inline constexpr const char* kUntilLoaded =
    "const until = async (condition) => {"
    "  for (const end = Date.now() + 30000; !condition();) {"
    "    if (Date.now() > end) return false;"
    "    await new Promise(r => setTimeout(r, 10));"
    "  }"
    "  return true;"
    "};"
    "if (!await until(() => document.readyState === 'complete')) return 'the page never loaded';";

std::vector<std::uint8_t> brotli(const std::string& bytes);
// "'sha256-<base64>'" of the bytes.
std::string script_hash(const std::string& bytes);

struct FixtureFile {
  std::string path;
  std::string bytes;
};

// A page with a module script, a style sheet, an image, an inline script whose hash
// is allowed, an unlisted inline script and a script from another origin.
class FixturePage {
 public:
  FixturePage();
  const std::vector<FixtureFile>& files() const { return files_; }
  StoredAssetSet asset_set() const;

 private:
  std::vector<FixtureFile> files_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<StoredAsset> table_;
  std::string hash_;
  std::vector<std::string_view> hashes_;
};

// The shell around the fixture page (or the given manifest), opened and loaded.
struct LoadedShell {
  std::shared_ptr<gtk::Shell> shell;
  WebKitWebView* view = nullptr;
};
LoadedShell open_shell(AppBuilder builder, Manifest manifest,
                       const std::function<void(WebKitWebContext*)>& before_open = {},
                       gtk::ShellOptions options = {});

}  // namespace voxhaven::testing
