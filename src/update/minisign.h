#pragma once
// Minisign public keys and signatures, and their verification with libsodium.
//
// Public key text:  "untrusted comment: ..." / base64("Ed" | key id (8) | Ed25519 key (32))
// Signature text:   "untrusted comment: ..." / base64(algorithm (2) | key id (8) | signature (64))
//                   "trusted comment: ..."   / base64(global signature (64))
// Algorithm "ED" signs the BLAKE2b-512 digest of the file (minisign's default since
// 0.10); "Ed" is the legacy form that signs the file itself. The global signature
// covers the file signature followed by the trusted comment, so the trusted comment
// cannot be changed without the secret key.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace voxhaven::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key given as the two-line key text, as base64 of that text (the form the
// manifest carries), or as the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A whole .minisig text.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The form release feeds carry: base64 of the whole .minisig text.
std::expected<Signature, std::string> parse_feed_signature(std::string_view base64);

// Key id as minisign prints it: the 8 bytes read as a little-endian number, in hex.
std::string key_id_text(const KeyId& id);

// Checks `data` against `signature` made by `key`: the key id, then the file
// signature, then the global signature over the trusted comment. The error names
// which of them failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);

// The file name that the trusted comment gives after "file:" (minisign's own form,
// "timestamp:...\tfile:NAME\t...", and the release script's, "... file:NAME"), up to
// the next whitespace; nothing when it names none.
std::optional<std::string> trusted_file_name(const Signature& signature);

// The last segment of an HTTPS address's path (without query or fragment): the name of
// the file it downloads.
std::string url_file_name(std::string_view url);

// Standard base64 (with or without padding) to bytes; nothing for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace voxhaven::update
