#pragma once
// The page's files, stored inside the program as brotli streams and keyed by their
// exact path ("/index.html", "/assets/index-<tag>.js", ...), with the script hashes
// that the page's content security policy needs.
//
// The table itself is generated from the page build and lives only in the
// voxhaven_assets library (GUI builds); everything here that takes a table as a
// parameter works on any table, so the portable library links without it.

#include <cstdint>
#include <span>
#include <string_view>

namespace voxhaven {

struct StoredAsset {
  std::string_view path;                 // begins with "/", matched exactly
  std::span<const std::uint8_t> brotli;  // the file as one brotli stream
};

// The table and its hashes as one value, as the manifest carries it.
struct StoredAssetSet {
  std::span<const StoredAsset> assets;
  // Script hashes that apply to every served page, each "'sha256-<base64>'".
  std::span<const std::string_view> global_script_hashes;
};

// Defined by the generated source of voxhaven_assets.
std::span<const StoredAsset> stored_assets();
std::span<const std::string_view> stored_script_hashes();
StoredAssetSet stored_asset_set();

// The entry whose path equals `path` byte for byte, or nullptr. No normalisation:
// a case variant, a folder ("/assets/") or a path without its leading "/" is not found.
const StoredAsset* find_stored_asset(std::span<const StoredAsset> table, std::string_view path);

// Hashes of inline scripts of one page: always empty, the page has no inline script.
std::span<const std::string_view> inline_script_hashes(std::string_view page_path);

// Content type by the path's extension (".html" -> "text/html", ".js" ->
// "text/javascript", ...); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace voxhaven
