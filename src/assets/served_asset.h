#pragma once
// Turns stored page assets back into the bytes the webview receives. Kept out of
// the portable library so that only builds with the page link the brotli decoder.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/stored_assets.h"

namespace voxhaven {

// The decompressed bytes of one brotli stream, in a fresh buffer.
std::expected<std::vector<std::uint8_t>, std::string> decompress_brotli(
    std::span<const std::uint8_t> stream);

// The served bytes of the asset stored under exactly `path`, or nothing when no such
// asset exists. A stream that does not decompress is logged and also yields nothing.
std::optional<std::vector<std::uint8_t>> serve_asset(std::span<const StoredAsset> table,
                                                     std::string_view path);

}  // namespace voxhaven
