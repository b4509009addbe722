/*
 * Reads whole files and encodes SHA-256 digests through libsodium, keeping no state between calls.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

#include <sodium.h>

namespace voxhaven::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length counts the terminating zero: 32 digest bytes give 44 characters plus one, so b64
  // converts straight to a string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

}  // namespace voxhaven::test
