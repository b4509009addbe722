/*
 * Pins the program's built-in configuration: what build_manifest returns for empty input, plus the
 * helpers that extend the content security policy, resolve a capability into grants and parse a
 * version. Most tests build their own manifest and compare its fields with literal values, so a
 * deliberate change to the configuration has to be made here too. The table-driven tests stream
 * the row's input into the assertion, which tells which row failed. No state is shared between
 * tests, so their order does not matter.
 */
#include "shell/manifest.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace voxhaven {
namespace {

// The policy is compared as one string, so the order of the directives, the spaces and the
// separators count as much as the sources.
TEST(Manifest, PolicyIsTheTenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost https://quellora.app; "
            "object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'self'");
  EXPECT_EQ(build_manifest({}).security.csp, content_security_policy());
}

TEST(Manifest, ScriptHashesExtendOnlyScriptSrc) {
  const std::string_view one[] = {"'sha256-AAA='"};
  const std::string_view two[] = {"'sha256-AAA='", "'sha256-BBB='"};
  struct Case {
    std::string_view csp;
    std::span<const std::string_view> hashes;
    std::string_view expected;
  };
  // The third row guards the name match: script-src-elem begins with the same letters but must not
  // take the hash, and the existing 'none' stays in front of it. A policy without script-src comes
  // back as it was instead of gaining the directive, and an empty hash list changes nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"default-src 'self'; script-src 'self'; style-src 'self'", one,
            "default-src 'self'; script-src 'self' 'sha256-AAA='; style-src 'self'"},
           {"default-src 'self'; script-src 'self'", two,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
           {"script-src-elem 'self'; script-src 'none'", one,
            "script-src-elem 'self'; script-src 'none' 'sha256-AAA='"},
           {"default-src 'self'", one, "default-src 'self'"},
           {"default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
       }) {
    EXPECT_EQ(with_script_hashes(c.csp, c.hashes), c.expected) << c.csp;
  }
}

TEST(Manifest, MainWindowIsCentredAndSizedWithNoMaximum) {
  const Manifest manifest = build_manifest({});
  ASSERT_EQ(manifest.windows.size(), 1u);
  const WindowConfig* window = manifest.window("main");
  // An unknown label gives null, so a failure must end the test before the pointer is used below.
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->url, "index.html");
  EXPECT_EQ(window->title, "Quellora Voxhaven");
  EXPECT_EQ(window->width, 980.0);
  EXPECT_EQ(window->height, 780.0);
  EXPECT_EQ(window->min_width, 820.0);
  EXPECT_EQ(window->min_height, 640.0);
  EXPECT_FALSE(window->max_width.has_value());
  EXPECT_FALSE(window->max_height.has_value());
  // The position stays unset because center places the window.
  EXPECT_FALSE(window->x.has_value());
  EXPECT_FALSE(window->y.has_value());
  EXPECT_TRUE(window->center);
  EXPECT_TRUE(window->create);
  // The flags are joined into one condition, so a failure says that one of them is wrong but not
  // which.
  EXPECT_TRUE(window->resizable && window->maximizable && window->minimizable && window->closable &&
              window->decorations && window->visible && window->focus);
  EXPECT_FALSE(window->fullscreen || window->maximized || window->transparent ||
               window->always_on_top || window->skip_taskbar);
  EXPECT_EQ(manifest.window("Main"), nullptr);
}

// A grant pairs a window label with a command, and both have to match exactly. The last rows vary
// one half at a time: a capital letter in the plugin name, a permission set's name used as a
// command, a command without a plugin prefix, and a window that is unknown or empty.
TEST(Manifest, GrantsBindServicesToTheMainWindow) {
  const Manifest manifest = build_manifest({});
  struct Case {
    std::string_view window, command;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"main", "plugin:app|version", true},
           {"main", "plugin:event|listen", true},
           {"main", "plugin:event|unlisten", true},
           {"main", "plugin:updater|check", true},
           {"main", "plugin:updater|download_and_install", true},
           {"main", "plugin:process|restart", true},
           {"main", "plugin:process|exit", true},
           {"main", "plugin:shell|open", true},
           {"main", "plugin:global-shortcut|unregister_all", true},
           {"main", "plugin:window|inner_size", true},
           {"main", "plugin:path|resolve_directory", true},
           {"main", "plugin:tray|set_tooltip", true},
           // the window set grants queries only
           {"main", "plugin:window|set_title", false},
           {"main", "plugin:window|close", false},
           {"main", "plugin:window|set_size", false},
           {"main", "plugin:shell|execute", false},
           {"main", "plugin:fs|read_file", false},
           {"main", "plugin:App|version", false},
           {"main", "core:app:default", false},
           {"main", "get_status", false},
           {"other", "plugin:process|restart", false},
           {"", "plugin:app|version", false},
       }) {
    EXPECT_EQ(manifest.grants.allows(c.window, c.command), c.allowed)
        << c.window << " " << c.command;
  }
}

// Four of the five permissions resolve to nothing: an unknown set, a name that is not a command,
// and commands with an empty plugin or an empty action. They are skipped without spoiling the
// valid one beside them.
TEST(Manifest, UnknownPermissionsGrantNothing) {
  const Capability capability{"test",
                              {"main", "aux"},
                              true,
                              {"core:nothing:default", "not-a-command", "plugin:|x",
                               "plugin:shell|", "plugin:process|exit"}};
  const ResolvedGrants grants = resolve_grants(capability);
  // One valid permission times two windows gives two entries.
  ASSERT_EQ(grants.entries().size(), 2u);
  EXPECT_TRUE(grants.allows("main", "plugin:process|exit"));
  EXPECT_TRUE(grants.allows("aux", "plugin:process|exit"));
}

TEST(Manifest, UpdaterSettingsInOrder) {
  const Manifest manifest = build_manifest({});
  // plugins is JSON text. ordered_json keeps the keys as written; plain json would sort them, and
  // since the expected order is also alphabetical, a wrong order would go unnoticed.
  const auto plugins = nlohmann::ordered_json::parse(manifest.plugins);
  const auto& updater = plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  // The added slash closes the host name, so an origin that merely begins with the same text does
  // not pass.
  EXPECT_TRUE(endpoint.starts_with(std::string(kMakerOrigin) + "/"));
  EXPECT_TRUE(endpoint.ends_with("/updates/voxhaven-stable/latest.json"));
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");
}

TEST(Manifest, IdentityAndBundle) {
  const Manifest manifest = build_manifest({});
  EXPECT_EQ(manifest.package.product_name, "Quellora Voxhaven");
  // The version is held twice, parsed and as text, and the two have to change together.
  EXPECT_EQ(manifest.package.version, (SemVer{0, 1, 3}));
  EXPECT_EQ(manifest.package.version_text, "0.1.3");
  EXPECT_EQ(manifest.package.description,
            "Priority microphone switcher with virtual output — Quellora");
  EXPECT_EQ(manifest.package.authors, "Quellora");
  EXPECT_EQ(manifest.package.package_name, "quellora-voxhaven");
  EXPECT_EQ(manifest.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_TRUE(manifest.bundle.resources.empty());
  EXPECT_FALSE(manifest.security.asset_protocol_enabled);
  EXPECT_FALSE(manifest.security.freeze_prototype);
  EXPECT_FALSE(manifest.global_script_api);
}

TEST(Manifest, DefaultWindowIconIsOpaqueRgba16) {
  // The manifest here is a temporary that is gone after this statement, while the icon's rgba is a
  // view read below. The pixels therefore have to live in storage that outlasts the manifest.
  const WindowIcon icon = build_manifest({}).default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 × 16 pixels of 4 bytes give 1024. The size is asserted first because the last check reads
  // bytes 476 to 479, the pixel at row 7, column 7.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << i;
  // a picture, not a flat fill
  EXPECT_FALSE(std::ranges::equal(icon.rgba.first(4), icon.rgba.subspan(7 * 64 + 7 * 4, 4)));
}

TEST(Manifest, SemanticVersionParsing) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> expected;
  };
  // A lone 0 is a valid part but a leading zero is not. An empty part, a sign, a letter, or a
  // missing or extra part makes the whole text invalid rather than partly parsed.
  for (const Case& c : std::initializer_list<Case>{
           {"0.1.3", SemVer{0, 1, 3}},
           {"10.20.30", SemVer{10, 20, 30}},
           {"0.1", std::nullopt},
           {"0.1.3.4", std::nullopt},
           {"01.1.3", std::nullopt},
           {"0.1.x", std::nullopt},
           {"0..3", std::nullopt},
           {"-1.1.3", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_semver(c.text), c.expected) << c.text;
  }
}

TEST(Manifest, CarriesTheStoredAssetsItWasGiven) {
  const std::string_view hashes[] = {"'sha256-x'"};
  const Manifest manifest = build_manifest({{}, hashes});
  // Comparing addresses instead of contents shows that the hashes are borrowed, not copied. The
  // caller must keep the array alive as long as the manifest's hashes are used; here it is
  // declared first and so destroyed last.
  EXPECT_EQ(manifest.assets.global_script_hashes.data(), hashes);
}

}  // namespace
}  // namespace voxhaven
