/*
 * Finds an asset by path and decodes its whole brotli stream into memory on each call, keeping no
 * cache. The decoding step sees only bytes and returns its error as text; the lookup step adds the
 * path when logging it.
 */
#include "assets/served_asset.h"

#include <memory>
#include <utility>

#include <brotli/decode.h>

#include "base/logging.h"

namespace voxhaven {

std::expected<std::vector<std::uint8_t>, std::string> decompress_brotli(
    std::span<const std::uint8_t> stream) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected("brotli decoder could not be created");

  std::vector<std::uint8_t> out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::uint8_t chunk[16384];
  for (;;) {
    // The chunk is reused from its start each round: 40000 decoded bytes arrive as 16384, 16384
    // and 7232.
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is checked, because the call that reports success can also
    // deliver the last bytes.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::unexpected("trailing bytes after brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // The first call was already offered the entire stream, so a request for more input means it
      // ends early; an empty stream lands here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("truncated brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(std::string("corrupt brotli stream: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::optional<std::vector<std::uint8_t>> serve_asset(std::span<const StoredAsset> table,
                                                     std::string_view path) {
  const StoredAsset* asset = find_stored_asset(table, path);
  if (asset == nullptr) return std::nullopt;
  auto bytes = decompress_brotli(asset->brotli);
  if (!bytes) {
    logging::logger(logging::kApp)->error("Stored asset {}: {}", path, bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace voxhaven
