#pragma once
// The application manifest: the fixed description of the program that the desktop
// shell needs before it opens anything (identity, the one window "main", the page's
// security policy and grants, bundle data, update settings, stored page assets and
// the default window icon). Built once at start-up, never read from a file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/capability.h"
#include "shell/stored_assets.h"

namespace voxhaven {

// Settings of ours that the manifest is made from.
inline constexpr std::string_view kProductName = "Quellora Voxhaven";
// The maker's short name: the package's authors, the Windows executable's company.
inline constexpr std::string_view kMakerName = "Quellora";
// The project's version (CMakeLists.txt), the one source of every version text.
inline constexpr std::string_view kVersionText = VOXHAVEN_VERSION;
inline constexpr std::string_view kIdentifier = "app.quellora.voxhaven";
inline constexpr std::string_view kMakerOrigin = "https://quellora.app";
// The origin the webview uses for command traffic, allowed in connect-src.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kDevUrl = "http://localhost:1420";
inline constexpr std::string_view kUpdateEndpoint =
    "https://quellora.app/updates/voxhaven-stable/latest.json";
// Base64 of the two-line minisign public key text that verifies update signatures.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzg3MjU4NUFFRkNFRjMzMgpSV1F5ODg3dldsaHllTk"
    "xxQmhKSml0K2pFU1BVc2ZFeFFBVUJpRE1KMlBJNGJHWVE4aS9TRW5MVwo=";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH" with plain decimal parts; nothing for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string version_text;
  std::string identifier;
  std::string description;
  std::string authors;
  std::string package_name;
};

// The shell's defaults are the field defaults; only label, page, title, sizes and
// centring are set by the manifest.
struct WindowConfig {
  std::string label;
  std::string url;  // the page, answered with the stored "/index.html"
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool content_protected = false;
  bool skip_taskbar = false;
};

struct SecurityConfig {
  std::string csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;                  // plain IPC, no isolation frame
  bool csp_modification_disabled = false;  // the shell may add its hashes and nonces
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> resources;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Manifest {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  Capability capability;
  ResolvedGrants grants;
  BundleConfig bundle;
  BuildConfig build;
  // {"updater": {"endpoints", "pubkey", "windows"}} as JSON text, which the plugins read
  // when they are configured.
  std::string plugins;
  StoredAssetSet assets;
  WindowIcon default_window_icon;
  bool global_script_api = false;  // the page reaches the host only via the injected object

  // The window with this label, or nullptr.
  const WindowConfig* window(std::string_view label) const;
};

// The policy text exactly as served, before script hashes are added.
std::string content_security_policy();

// `csp` with the hashes appended to its script-src directive (unchanged when empty).
std::string with_script_hashes(std::string_view csp, std::span<const std::string_view> hashes);

// The whole manifest around the given stored assets.
Manifest build_manifest(StoredAssetSet assets);

// The manifest around the program's own stored assets. Defined in voxhaven_assets,
// so only GUI builds, which have the generated table, can call it.
Manifest generated_context();

}  // namespace voxhaven
