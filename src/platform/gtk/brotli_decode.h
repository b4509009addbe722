#pragma once
// Decompression of the stored page assets (RFC 7932 streams).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace voxhaven::gtk {

// A fresh buffer with the decompressed bytes of one whole stream.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(
    std::span<const std::uint8_t> stream);

}  // namespace voxhaven::gtk
