/*
 * Decompresses a complete Brotli stream held in memory, collecting the output in 16 KiB pieces and
 * turning a decoder failure into a message.
 */
#include "platform/gtk/brotli_decode.h"

#include <memory>

#include <brotli/decode.h>

namespace voxhaven::gtk {

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(
    std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("brotli: out of memory");
  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  std::uint8_t chunk[16384];
  for (;;) {
    std::uint8_t* next_out = chunk;
    size_t avail_out = sizeof chunk;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // next_out has moved past the last byte written, so a partly filled chunk is kept at its true
    // length, whatever the result code.
    out.insert(out.end(), chunk, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at once, so a request for more means the stream stops early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("brotli: truncated stream");
    return std::unexpected(std::string("brotli: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace voxhaven::gtk
