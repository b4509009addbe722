/*
 * Looks up stored files by path and names their content type from the extension; both are linear
 * scans with exact, case-sensitive comparison.
 */
#include "shell/stored_assets.h"

#include <array>
#include <utility>

namespace voxhaven {

const StoredAsset* find_stored_asset(std::span<const StoredAsset> table, std::string_view path) {
  for (const StoredAsset& asset : table) {
    // The pointer refers into the caller's table, so it is valid only as long as that table; with
    // duplicate paths the first entry wins.
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::span<const std::string_view> inline_script_hashes(std::string_view) { return {}; }

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot counts only after the last slash: "/v1.2/readme" has no extension, and "/a.min.js"
  // yields ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace voxhaven
