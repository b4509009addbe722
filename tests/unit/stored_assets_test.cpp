/*
 * Checks the lookup of stored files by path and the content type derived from a path. Both compare
 * text exactly as given: letter case counts and no path is tidied up first.
 */
#include "shell/stored_assets.h"

#include <array>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace voxhaven {
namespace {

// The entries can share these bytes because the tests look only at paths.
constexpr std::array<std::uint8_t, 3> kBytes{1, 2, 3};
constexpr std::array<StoredAsset, 3> kTable{{
    {"/index.html", kBytes},
    {"/assets/index-Ab12Cd34.js", kBytes},
    {"/icon.png", kBytes},
}};

TEST(StoredAssetLookup, FindsOnlyExactPaths) {
  struct Case {
    std::string_view path;
    bool found;
  };
  // The misses are near ones: other case, a missing or doubled slash, a slash at the end, a
  // shortened name, a folder, and a ".." that would lead to a stored file if it were resolved.
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", true},
           {"/assets/index-Ab12Cd34.js", true},
           {"/icon.png", true},
           {"/Index.html", false},
           {"/assets/index-ab12cd34.js", false},
           {"/ICON.PNG", false},
           {"index.html", false},
           {"/index.html/", false},
           {"/index.htm", false},
           {"/assets/", false},
           {"/assets", false},
           {"/", false},
           {"", false},
           {"/assets/../index.html", false},
           {"//index.html", false},
       }) {
    const StoredAsset* asset = find_stored_asset(kTable, c.path);
    EXPECT_EQ(asset != nullptr, c.found) << c.path;
    if (asset != nullptr) {
      EXPECT_EQ(asset->path, c.path);
    }
  }
}

TEST(StoredAssetLookup, EmptyTableFindsNothing) {
  EXPECT_EQ(find_stored_asset({}, "/index.html"), nullptr);
}

TEST(StoredAssetLookup, ContentTypeFollowsTheExtension) {
  struct Case {
    std::string_view path, type;
  };
  // Only the last extension counts, so "/archive.js.gz" is not a script. The dot in "/v1.2/readme"
  // belongs to a folder, not to the file name. Whatever is not recognised, upper-case ".HTML"
  // included, gets the general binary type.
  for (const Case& c : std::initializer_list<Case>{
           {"/index.html", "text/html"},
           {"/assets/index-D7WbmaGz.js", "text/javascript"},
           {"/assets/index-DGpnIFa8.css", "text/css"},
           {"/icon.png", "image/png"},
           {"/logo.svg", "image/svg+xml"},
           {"/manifest.json", "application/json"},
           {"/favicon.ico", "image/vnd.microsoft.icon"},
           {"/INDEX.HTML", "application/octet-stream"},
           {"/assets/", "application/octet-stream"},
           {"/v1.2/readme", "application/octet-stream"},
           {"/archive.js.gz", "application/octet-stream"},
           {"", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

TEST(StoredAssetLookup, PagesHaveNoInlineScriptHashes) {
  EXPECT_TRUE(inline_script_hashes("/index.html").empty());
}

}  // namespace
}  // namespace voxhaven
