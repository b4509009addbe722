#pragma once
// Where an installed program lives and how an update replaces it.
//
// Installed layout below a prefix (what `cmake --install` makes and a release archive
// holds): bin/quellora-voxhaven, the resource folder share/quellora-voxhaven/ (with its
// "version" file), share/applications/quellora-voxhaven.desktop and
// share/icons/hicolor/128x128/apps/quellora-voxhaven.png.
//
// An update stages each item beside the one it replaces (".name.new"), then writes a
// journal, then moves the items in: a file by one rename over the old one, a folder by
// moving the old one aside (".name.old") and the staged one in. A crash before the
// journal leaves the old program plus staged leftovers; a crash after it is finished
// forward by the next start of either program, so what runs is never a mix.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxhaven::update {

inline constexpr std::string_view kExecutableName = "quellora-voxhaven";
inline constexpr std::string_view kResourceFolder = "share/quellora-voxhaven";
inline constexpr std::string_view kDesktopEntry = "share/applications/quellora-voxhaven.desktop";
inline constexpr std::string_view kIcon = "share/icons/hicolor/128x128/apps/quellora-voxhaven.png";
// In the resource folder: the version of the program it belongs to, one line.
inline constexpr std::string_view kVersionFile = "version";
inline constexpr std::string_view kJournal = "share/.quellora-voxhaven.install";

struct InstallLayout {
  std::filesystem::path prefix;

  std::filesystem::path executable() const { return prefix / "bin" / kExecutableName; }
  std::filesystem::path resources() const { return prefix / kResourceFolder; }
  std::filesystem::path journal() const { return prefix / kJournal; }
};

// The layout that an executable at `exe` belongs to, <prefix>/bin/quellora-voxhaven;
// nothing for any other place (a build tree, say).
std::optional<InstallLayout> layout_of_executable(const std::filesystem::path& exe);

// One item that an update replaces as a whole. Paths are relative to the prefix.
struct Replacement {
  std::filesystem::path target;
  bool folder = false;

  std::filesystem::path staged() const;  // ".name.new" beside the target
  std::filesystem::path aside() const;   // ".name.old" beside the target (folders)
  bool operator==(const Replacement&) const = default;
};

// Every item an update may replace, in the order they are moved in: the resource
// folder, the desktop entry, the icon, and the executable last.
const std::vector<Replacement>& replacements();

// Where an archive entry goes, relative to the prefix. Containers ("bin/",
// "share/icons/...") are created as needed and give nothing. Anything outside the
// program's own items, and any name that is absolute, holds "." or ".." parts or
// control characters, is an error.
std::expected<std::optional<std::filesystem::path>, std::string> archive_entry_target(
    std::string_view name, bool directory);

// The staged place of `target` (relative to the prefix, inside one of the items).
std::filesystem::path staged_path(const std::filesystem::path& target);

// What finishing one replacement needs next, from which of its paths exist.
enum class Step { RemoveAside, MoveTargetAside, MoveStagedIn, Done, Broken };
Step next_step(const Replacement& item, bool staged_exists, bool target_exists, bool aside_exists);

// The journal written before the first move, and read back by a later start.
struct Journal {
  std::string version;
  std::vector<Replacement> items;
};
std::string journal_text(const Journal& journal);
// Only the program's own items are accepted, whatever the file says.
std::expected<Journal, std::string> parse_journal(std::string_view text);

}  // namespace voxhaven::update
