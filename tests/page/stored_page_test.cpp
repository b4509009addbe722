// The stored page against the page build it was made from.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "assets/served_asset.h"
#include "shell/manifest.h"
#include "shell/stored_assets.h"
#include "support/files.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  return {bytes.begin(), bytes.end()};
}

// Maps each built file to its content under the path the page would request, such as
// "/index.html": relative to the build directory, with forward slashes and a leading slash.
std::map<std::string, Bytes> page_build() {
  const fs::path dist = VOXHAVEN_PAGE_DIST;
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) {
      files["/" + entry.path().lexically_relative(dist).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The one script the page loads, "/assets/index-<tag>.js".
std::string script_path() {
  for (const StoredAsset& asset : stored_assets()) {
    if (asset.path.ends_with(".js")) return std::string(asset.path);
  }
  // An empty path means that no script is stored; the tests that use it then fail in their own
  // checks.
  return {};
}

TEST(StoredPage, EveryBuiltFileIsServedByteForByte) {
  const auto files = page_build();
  ASSERT_EQ(files.size(), 5u);
  // Equal counts together with the loop below rule out a stored file that the build does not have,
  // as long as no path is stored twice.
  ASSERT_EQ(stored_assets().size(), files.size());
  for (const auto& [path, bytes] : files) {
    const auto served = serve_asset(stored_assets(), path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(*served, bytes) << path;
  }
}

TEST(StoredPage, TextIsCompressedAndImagesAreStoredAsTheyAre) {
  for (const StoredAsset& asset : stored_assets()) {
    const auto served = serve_asset(stored_assets(), asset.path);
    ASSERT_TRUE(served.has_value());
    if (asset.path == "/index.html") {
      // The page must shrink to less than a third of its size.
      EXPECT_LT(asset.brotli.size() * 3, served->size()) << asset.path;
    } else if (asset.path.ends_with(".png")) {
      // A PNG is compressed already, so the stream may add no more than 8 bytes to it.
      EXPECT_LE(asset.brotli.size(), served->size() + 8) << asset.path;
    }
  }
}

TEST(StoredPage, LookupIsExact) {
  const std::string script = script_path();
  ASSERT_FALSE(script.empty());
  std::string upper = script;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Covers wrong case, directories with and without the slash, a missing leading slash and an
  // unknown file. "/" is refused as well: the lookup does not turn it into the index page.
  for (const std::string& path :
       {std::string("/Index.html"), std::string("/assets/"), std::string("/assets"), upper,
        std::string("index.html"), std::string("/missing.js"), std::string("/")}) {
    EXPECT_FALSE(serve_asset(stored_assets(), path).has_value()) << path;
  }
}

TEST(StoredPage, ScriptHashIsTheServedScriptsSha256) {
  ASSERT_EQ(stored_script_hashes().size(), 1u);
  const std::string_view hash = stored_script_hashes()[0];
  const auto script = serve_asset(stored_assets(), script_path());
  ASSERT_TRUE(script.has_value());
  // 53 characters are the opening quote and "sha256-" (8), the base64 of 32 bytes (44) and the
  // closing quote (1).
  EXPECT_EQ(hash.size(), 53u);
  // Hashed over the decompressed script, since a browser compares a policy hash with the script it
  // receives, not with the stored stream.
  EXPECT_EQ(hash, "'sha256-" + test::sha256_base64(text(*script)) + "'");
}

TEST(StoredPage, EveryReferenceOfThePageIsStored) {
  const auto page = serve_asset(stored_assets(), "/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html = text(*page);
  // Captures only values that begin with a slash, without their quotes. `html` is a named string
  // because the iterators and matches point into it.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  std::vector<std::string> paths;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    paths.push_back((*it)[1]);
  }
  // Finding the script and a style sheet first keeps the loop below from passing on an empty list.
  EXPECT_NE(std::ranges::find(paths, script_path()), paths.end());
  EXPECT_NE(std::ranges::find_if(paths, [](const std::string& p) { return p.ends_with(".css"); }),
            paths.end());
  for (const std::string& path : paths) {
    EXPECT_NE(find_stored_asset(stored_assets(), path), nullptr) << path;
  }
}

struct PngHeader {
  std::uint32_t width, height;
  int bit_depth, color_type;
};

// Reads the fixed start of a PNG, or gives nothing if the signature or the first chunk's type is
// wrong. The 33 bytes are the signature (8) and the whole IHDR chunk: length (4), type (4), data
// (13) and checksum (4).
std::optional<PngHeader> png_header(const Bytes& bytes) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 33 ||
      !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()) ||
      text(Bytes(bytes.begin() + 12, bytes.begin() + 16)) != "IHDR") {
    return std::nullopt;
  }
  // PNG numbers are big-endian: the bytes 00 00 00 80 give 128. The width starts at 16, right
  // after the chunk's type, and the height at 20.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
           std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  return PngHeader{be32(16), be32(20), bytes[24], bytes[25]};
}

TEST(StoredPage, ImagesArePngsOfTheirSizes) {
  struct Case {
    std::string path;
    std::uint32_t size;
    int color_type;  // 2 RGB, 6 RGBA
  };
  for (const Case& c : {Case{"/icon.png", 128, 2}, Case{"/quellora.png", 64, 6}}) {
    const auto bytes = serve_asset(stored_assets(), c.path);
    ASSERT_TRUE(bytes.has_value()) << c.path;
    const auto header = png_header(*bytes);
    ASSERT_TRUE(header.has_value()) << c.path;
    EXPECT_EQ(header->width, c.size) << c.path;
    EXPECT_EQ(header->height, c.size) << c.path;
    EXPECT_EQ(header->bit_depth, 8) << c.path;
    EXPECT_EQ(header->color_type, c.color_type) << c.path;
  }
}

TEST(StoredPage, BrokenStreamsAreErrorsNotPages) {
  const StoredAsset& page = *find_stored_asset(stored_assets(), "/index.html");
  const Bytes whole(page.brotli.begin(), page.brotli.end());
  // Three kinds of damage to one good stream: its first half only, one extra byte at the end, and
  // every seventh byte from the ninth on altered. The last leaves the first eight bytes as they
  // were.
  Bytes truncated(whole.begin(), whole.begin() + whole.size() / 2);
  Bytes trailing = whole;
  trailing.push_back(0);
  Bytes corrupt = whole;
  for (std::size_t i = 8; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5a;

  EXPECT_EQ(decompress_brotli(truncated).error(), "truncated brotli stream");
  EXPECT_EQ(decompress_brotli(trailing).error(), "trailing bytes after brotli stream");
  const auto broken = decompress_brotli(corrupt);
  ASSERT_FALSE(broken.has_value());
  // Only the start is compared, so the message may go on with details.
  EXPECT_TRUE(broken.error().starts_with("corrupt brotli stream")) << broken.error();

  // The same damage must also come through `serve_asset` as an error, not as half a page.
  const StoredAsset table[] = {{"/index.html", truncated}};
  EXPECT_FALSE(serve_asset(table, "/index.html").has_value());
}

TEST(StoredPage, ManifestServesTheWindowPageUnderItsPolicy) {
  const Manifest manifest = generated_context();
  const WindowConfig* window = manifest.window("main");
  ASSERT_NE(window, nullptr);
  // The window's url has no leading slash, while stored paths do.
  EXPECT_TRUE(serve_asset(manifest.assets.assets, "/" + window->url).has_value());
  const std::string policy =
      with_script_hashes(manifest.security.csp, manifest.assets.global_script_hashes);
  // The closing semicolon matters: it shows that the hash is the last source of `script-src` and
  // that nothing looser follows it.
  EXPECT_NE(policy.find("script-src 'self' " + std::string(stored_script_hashes()[0]) + ";"),
            std::string::npos)
      << policy;
}

// The update key is a minisign public key: a comment naming the key id, then
// "Ed" + the key id + a 32-byte Ed25519 key, in base64.
TEST(StoredPage, UpdateKeyIsAMinisignEd25519Key) {
  const std::string wrapped(kUpdatePublicKey);
  // Decoded base64 is shorter than its text, so a buffer of the encoded length is large enough; it
  // is cut to the true length afterwards.
  std::string decoded(wrapped.size(), '\0');
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              wrapped.data(), wrapped.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(length);
  // The 56 characters of the second line decode to 56 / 4 × 3 = 42 bytes: 2 for the algorithm, 8
  // for the key id and 32 for the key.
  const std::regex form(
      "untrusted comment: minisign public key ([0-9A-F]{16})\n([A-Za-z0-9+/=]{56})\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(decoded, match, form)) << decoded;

  unsigned char key[42];
  const std::string line = match[2];
  ASSERT_EQ(sodium_base642bin(key, sizeof key, line.data(), line.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(length, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  char id[17];
  // The id is stored with its lowest byte first, so it is printed from byte 9 down to byte 2 to
  // match the comment line. The buffer holds 16 digits and the terminating NUL.
  std::snprintf(id, sizeof id, "%02X%02X%02X%02X%02X%02X%02X%02X", key[9], key[8], key[7], key[6],
                key[5], key[4], key[3], key[2]);
  EXPECT_EQ(std::string(id), match[1].str());
}

}  // namespace
}  // namespace voxhaven
