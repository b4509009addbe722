/*
 * Turns key and signature text into fixed-size byte arrays and checks a file against them with
 * libsodium. Parsing goes from text to lines to base64 of an exact length, and an error at any
 * stage ends it with a message. A caller parses the key and the signature separately and passes
 * both, with the file's bytes, to verify. The trusted comment is plain parsed text until verify
 * has succeeded, so the name from trusted_file_name should be relied on only after that.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace voxhaven::update {
namespace {

// The trailing space belongs to both prefixes, and what follows it in the trusted line is exactly
// the text the global signature covers.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// minisign itself writes comments of at most 1024 bytes; anything much longer is not ours.
constexpr std::size_t kMaxSignatureText = 8192;

// Called by the functions here that use libsodium directly, so callers need no setup step.
// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable randomness source: nothing is safe
  });
}

// Lines without their "\n" or "\r\n"; a final newline ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty text gives no lines,
  // "a\n" gives one, and "a\n\n" gives two, the second empty.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The exact length is what makes the fixed offsets used by the parsers valid: a shorter or longer
// decoding is an error, not cut or padded.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_exact(std::string_view line,
                                                                     std::string_view what) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != N)
    return std::unexpected(std::string(what) + " is not " + std::to_string(N) + " bytes of base64");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Room for either variant: 7 unpadded characters hold 5 bytes and get 6, while 8 characters hold
  // at most 6 and get 9. The string is cut to the real size afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t size = 0;
    const char* end = nullptr;
    // No characters are ignored, and since an end pointer is passed, decoding may stop early and
    // still succeed. Comparing that pointer with the end of the text is what refuses trailing
    // characters, a newline included.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(size);
      return out;
    }
  }
  return std::unexpected("not base64");
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  init_sodium();
  // The encoded length counts a terminating NUL, so 3 bytes need 5 characters of room and leave 4
  // after the pop below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Walks from the last byte to the first, so the bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201". Each byte keeps its leading zero, giving 16 digits.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  // Declared out here because text, and then the line views, may point into it until the key line
  // has been decoded.
  std::string decoded;
  if (!text.contains('\n') && !text.starts_with(kUntrusted)) {
    // Either the key line itself (56 characters) or base64 of the whole key text.
    if (auto bytes = decode_base64(text); bytes && bytes->size() != 42) {
      decoded = std::move(*bytes);
      text = decoded;
    }
  }
  // From here the input forms look alike: a bare key line, or a comment line followed by the key
  // line.
  std::vector<std::string_view> lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::unexpected("The update public key is not a minisign public key");
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
  // below.
  auto bytes = decode_exact<42>(key_line, "The update public key");
  if (!bytes) return std::unexpected("The update public key is not a minisign public key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected("The update public key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto fail = [](std::string why) {
    return std::unexpected("The update's signature is not a minisign signature: " + why);
  };
  // Tested before the text is split, so oversized input costs no further work.
  if (text.size() > kMaxSignatureText)
    return fail("it is longer than " + std::to_string(kMaxSignatureText) + " bytes");
  std::vector<std::string_view> lines = lines_of(text);
  // The count is exact: one final newline is fine, but a blank line after it makes five lines and
  // is refused.
  if (lines.size() != 4) return fail("it has " + std::to_string(lines.size()) + " lines, not 4");
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");

  auto sig = decode_exact<74>(lines[1], "the signature line");
  if (!sig) return fail(sig.error());
  auto global = decode_exact<64>(lines[3], "the global signature line");
  if (!global) return fail(global.error());

  Signature s;
  std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
  // The two markers differ only in the case of the second letter, and it decides whether verify
  // checks the file's digest or the file itself.
  if (algorithm == "ED")
    s.algorithm = SignatureAlgorithm::Prehashed;
  else if (algorithm == "Ed")
    s.algorithm = SignatureAlgorithm::Legacy;
  else
    return fail("unknown signature algorithm");
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = *global;
  return s;
}

std::expected<Signature, std::string> parse_feed_signature(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text)
    return std::unexpected(
        "The update's signature is not a minisign signature: the feed's signature is not base64");
  return parse_signature(*text);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  init_sodium();
  // Compared first so that a signature from another key gets its own message rather than a plain
  // mismatch. The id proves nothing by itself; the signature checks below do that.
  if (signature.key_id != key.key_id)
    return std::unexpected("The update is signed with another key (key id " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                           ")");

  // Starts as a failure value, so only a successful check can set it to 0.
  int checked = -1;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    // The maximum size is 64 bytes, and no key is mixed in. The length is part of what BLAKE2b
    // hashes, so another size would give a different digest and the check would fail.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                          key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                          key.key.data());
  }
  if (checked != 0)
    return std::unexpected("The update's signature does not match the downloaded file");

  // Rebuilds the signed message: the 64 signature bytes, then the comment without its prefix, so a
  // 20-byte comment makes 84 bytes. Either part changed, or the order swapped, fails the check.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected("The update's signature has an altered trusted comment");
  return {};
}

std::optional<std::string> trusted_file_name(const Signature& signature) {
  const std::string_view comment = signature.trusted_comment;
  constexpr std::string_view kFile = "file:";
  // In "timestamp:1\tfile:app.tar.gz\thashed" the match is at 12, the name starts at 17 and the
  // tab at 27 ends it. A match inside another field moves the search on by one character.
  for (std::size_t at = comment.find(kFile); at != std::string_view::npos;
       at = comment.find(kFile, at + 1)) {
    // Only a "file:" that starts a field counts, not one inside another field's value.
    if (at != 0 && comment[at - 1] != ' ' && comment[at - 1] != '\t') continue;
    const std::size_t start = at + kFile.size();
    const std::size_t end = comment.find_first_of(" \t", start);
    const std::string_view name =
        comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty name ends the search, even if a later field also starts with "file:".
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

std::string url_file_name(std::string_view url) {
  // Cut first, so that a slash inside the query or fragment is not taken for a path separator:
  // "/a/b.gz?x=/1" gives "b.gz".
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const std::size_t path = url.find('/');
    // An address with only a host has no path and gives an empty name; otherwise the host would be
    // returned as the file name.
    url = path == std::string_view::npos ? std::string_view{} : url.substr(path);
  }
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is kept. A path
  // ending in a slash gives an empty name.
  return std::string(url.substr(url.rfind('/') + 1));
}

}  // namespace voxhaven::update
