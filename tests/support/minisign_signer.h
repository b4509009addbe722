#pragma once
// A throw-away minisign key pair for tests: signs in the prehashed ("ED") and the
// legacy ("Ed") form and writes the texts minisign writes, so tests never need the
// program's real key, whose secret is not in the tree.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/minisign.h"

namespace voxhaven::testing {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  const update::KeyId& key_id() const { return id_; }

  // The two-line public key text, as `minisign -G` writes it.
  std::string public_key_text() const {
    std::vector<std::uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), id_.begin(), id_.end());
    bytes.insert(bytes.end(), public_.begin(), public_.end());
    return "untrusted comment: minisign public key " + update::key_id_text(id_) + "\n" +
           update::encode_base64(bytes) + "\n";
  }
  // The manifest's form: base64 of the key text.
  std::string public_key_base64() const { return base64(public_key_text()); }

  // A .minisig text for `data`. `id` overrides the key id written in it.
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1797000000\tfile:test.tar.gz\thashed",
                   const update::KeyId* id = nullptr) const {
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> message = data;
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
      message = digest;
    }
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    const update::KeyId& written = id ? *id : id_;
    line.insert(line.end(), written.begin(), written.end());
    line.insert(line.end(), signature.begin(), signature.end());

    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                         secret_.data());
    return "untrusted comment: signature from minisign secret key\n" + update::encode_base64(line) +
           "\ntrusted comment: " + trusted_comment + "\n" + update::encode_base64(global) + "\n";
  }
  std::string sign(std::string_view text, bool prehashed = true) const {
    return sign(bytes_of(text), prehashed);
  }

  static std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  static std::string base64(std::string_view text) { return update::encode_base64(bytes_of(text)); }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  update::KeyId id_{};
};

}  // namespace voxhaven::testing
