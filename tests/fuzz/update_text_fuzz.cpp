// Feeds arbitrary text to the updater's readers of outside text: the feed, minisign
// signatures and keys, version texts, archive entry names and the install journal.
// The first byte picks the reader. Whatever they accept must hold their promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/install_plan.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/update_feed.h"

namespace {

using namespace voxhaven::update;

// The text is a view with no terminating NUL, so its length is passed to the format. Aborting is
// what makes the fuzzer keep the input.
void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A refused name and a name with no target both end the check; only a target that would be written
// has to meet the rules.
void check_entry(std::string_view name, bool directory) {
  auto target = archive_entry_target(name, directory);
  if (!target || !*target) return;
  const std::filesystem::path& path = **target;
  if (path.is_absolute()) fail("absolute target", name);
  // Compares whole path components, so "a..b" passes while "a/../b" fails.
  for (const auto& part : path)
    if (part == ".." || part == ".") fail("target leaves its item", name);
  if (staged_path(path).empty()) fail("target outside the program's items", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and `size - 1` would wrap around. As an example, a first
  // byte of 10 gives 10 % 6 = 4, a directory entry.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto feed = parse_feed(text)) (void)choose_update(*feed, "0.1.3", kPlatformKey);
      break;
    case 1: {
      static const PublicKey key = *parse_public_key(
          "untrusted comment: minisign public key 366E7E5B00CB56EC\n"
          "RWTsVssAW35uNiX8RCaWLDptDQHYI5RTlSAoNSn4XdGKD9UCJAYwp1HI\n");
      // The signed message is the whole input, selector byte included. No fuzzed signature should
      // verify under this fixed key, so a success is a failure.
      for (auto signature : {parse_signature(text), parse_feed_signature(text)})
        if (signature && verify(key, *signature, {data, size}))
          fail("a made-up signature holds", text);
      (void)parse_public_key(text);
      break;
    }
    case 2:
      if (auto version = parse_version(text)) {
        // The texts are compared too, because semantic versioning gives build metadata no weight
        // in ordering.
        auto again = parse_version(to_string(*version));
        if (!again || compare(*again, *version) != 0 || to_string(*again) != to_string(*version))
          fail("version does not read back", text);
      }
      break;
    case 3:
    case 4: check_entry(text, data[0] % 6 == 4); break;
    default: (void)parse_journal(text); break;
  }
  return 0;
}
