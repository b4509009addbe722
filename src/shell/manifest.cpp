/*
 * Assembles the program's fixed description: package data, the main window, the page's security
 * policy, its permissions, plug-in settings, assets and icon. Most of it comes from constants; the
 * assets are passed in, and the grants are worked out from the capability while the manifest is
 * filled. Separate helpers parse three-part version numbers and add script hashes to a policy
 * text.
 */
#include "shell/manifest.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "shell/window_icon.h"

namespace voxhaven {

namespace {

// Accepts plain decimal digits that fill the whole text. "0" passes; "01", "3-beta", an empty part
// and a number beyond 64 bits do not.
std::optional<std::uint64_t> parse_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

PackageInfo package_info() {
  // value() throws when the version text is not three plain numbers, so a malformed constant stops
  // the manifest from being built.
  const SemVer version = parse_semver(kVersionText).value();
  return {std::string(kProductName),
          version,
          std::string(kVersionText),
          std::string(kIdentifier),
          "Priority microphone switcher with virtual output — Quellora",
          std::string(kMakerName),
          "quellora-voxhaven"};
}

// The label must match the window list in main_capability, or the grants would not apply to this
// window. Fields not set here keep the defaults of WindowConfig.
WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 980.0;
  window.height = 780.0;
  window.min_width = 820.0;
  window.min_height = 640.0;
  window.center = true;
  return window;
}

// A set name brings in all its commands, while the "plugin:" entries add one each.
// "plugin:resources|close" also comes with "core:resources:default"; the repeat is dropped when
// the grants are resolved.
Capability main_capability() {
  return {"default",
          {"main"},
          true,
          {"core:path:default",
           "core:event:default",
           "core:window:default",
           "core:webview:default",
           "core:app:default",
           "core:image:default",
           "core:resources:default",
           "core:menu:default",
           "core:tray:default",
           "plugin:global-shortcut|is_registered",
           "plugin:global-shortcut|register",
           "plugin:global-shortcut|unregister",
           "plugin:global-shortcut|unregister_all",
           "plugin:process|exit",
           "plugin:process|restart",
           "plugin:resources|close",
           "plugin:shell|open",
           "plugin:updater|check",
           "plugin:updater|download",
           "plugin:updater|download_and_install",
           "plugin:updater|install"}};
}

// The ordered JSON type keeps keys in the order they are added, so the dumped text has the same
// order on each run.
nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdatePublicKey);
  updater["windows"] = {{"installMode", "passive"}};
  nlohmann::ordered_json plugins;
  plugins["updater"] = std::move(updater);
  return plugins;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = parse_part(text.substr(0, first));
  const auto minor = parse_part(text.substr(first + 1, second - first - 1));
  const auto patch = parse_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemVer{*major, *minor, *patch};
}

std::string content_security_policy() {
  // Inline styles are allowed but inline scripts are not, so an inline script runs only if its
  // hash is added to script-src. The spaces around the two origins keep them apart as separate
  // sources.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: " +
         std::string(kIpcOrigin) + " " + std::string(kMakerOrigin) +
         "; object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'self'";
}

std::string with_script_hashes(std::string_view csp, std::span<const std::string_view> hashes) {
  std::string out(csp);
  constexpr std::string_view kDirective = "script-src";
  std::size_t start = 0;
  while (start < out.size()) {
    const auto begin = out.find_first_not_of(' ', start);
    if (begin == std::string::npos) break;
    // The last directive may have no closing ';', in which case it ends with the text.
    const auto end = std::min(out.find(';', begin), out.size());
    const std::string_view directive = std::string_view(out).substr(begin, end - begin);
    // The added space keeps longer names such as "script-src-elem" from matching.
    if (directive == kDirective || directive.starts_with(std::string(kDirective) + " ")) {
      std::string extra;
      for (std::string_view hash : hashes) extra += " " + std::string(hash);
      // Given one hash 'sha256-X', "script-src 'self'; object-src 'none'" becomes "script-src
      // 'self' 'sha256-X'; object-src 'none'". Hashes go in as given, so they must bring their own
      // quotes. The insert can move the text that the directive view points into, so the loop has
      // to end here.
      out.insert(end, extra);
      break;
    }
    start = end + 1;
  }
  return out;
}

// The pointer refers into the manifest's own list and is valid while that list is unchanged. If
// two windows share a label, the first is returned.
const WindowConfig* Manifest::window(std::string_view label) const {
  for (const WindowConfig& candidate : windows) {
    if (candidate.label == label) return &candidate;
  }
  return nullptr;
}

Manifest build_manifest(StoredAssetSet assets) {
  Manifest manifest;
  manifest.package = package_info();
  manifest.windows = {main_window()};
  manifest.security.csp = content_security_policy();
  manifest.capability = main_capability();
  // Must follow the line above: resolved from a capability not yet filled in, the grants would be
  // empty.
  manifest.grants = resolve_grants(manifest.capability);
  manifest.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.ico"};
  manifest.build = {std::string(kDevUrl), "../frontend/dist"};
  manifest.plugins = plugin_settings().dump();
  manifest.assets = assets;
  manifest.default_window_icon = {kWindowIconSize, kWindowIconSize, default_window_icon_rgba()};
  return manifest;
}

}  // namespace voxhaven
