/*
 * Works out, from paths and flags alone and without touching the disk, where an update's files go
 * and what moves come next. The table in replacements() is the shared reference: archive names are
 * checked against it, staged paths are derived from it, and journal entries must equal one of its
 * rows. An entry name passes through archive_entry_target first, and the path it yields can then
 * be handed to staged_path. next_step is asked again after each move, since it keeps no state and
 * decides only from which paths exist.
 */
#include "update/install_plan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace voxhaven::update {
namespace {

namespace fs = std::filesystem;

// Changes only the last path component, so both names stay in the target's own folder:
// "bin/quellora-voxhaven" with ".new" becomes "bin/.quellora-voxhaven.new".
fs::path beside(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

// The slash check keeps a longer sibling name such as "share/quellora-voxhaven2" from counting as
// inside "share/quellora-voxhaven". The folder itself is not inside either.
bool is_inside(std::string_view name, std::string_view folder) {
  return name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/';
}

// "a/b/c" is a container of `item` when `item` starts with "a/b/c/".
bool is_container_of(std::string_view name, std::string_view item) { return is_inside(item, name); }

}  // namespace

std::optional<InstallLayout> layout_of_executable(const fs::path& exe) {
  if (exe.filename() != kExecutableName || exe.parent_path().filename() != "bin")
    return std::nullopt;
  fs::path prefix = exe.parent_path().parent_path();
  // A relative "bin/quellora-voxhaven" leaves an empty prefix and gives no layout.
  if (prefix.empty() || !prefix.is_absolute()) return std::nullopt;
  return InstallLayout{prefix};
}

fs::path Replacement::staged() const { return beside(target, ".new"); }
fs::path Replacement::aside() const { return beside(target, ".old"); }

const std::vector<Replacement>& replacements() {
  static const std::vector<Replacement> items{
      {fs::path(kResourceFolder), true},
      {fs::path(kDesktopEntry), false},
      {fs::path(kIcon), false},
      {fs::path("bin") / kExecutableName, false},
  };
  return items;
}

std::expected<std::optional<fs::path>, std::string> archive_entry_target(std::string_view name,
                                                                         bool directory) {
  // Copied before the trimming below, so the error shows the entry's name as the archive spelled
  // it.
  const std::string shown(name);
  auto refuse = [&] {
    return std::unexpected("The update archive holds an unexpected entry: " + shown);
  };
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::nullopt;  // the archive's own root
  if (name.starts_with('/')) return refuse();
  if (std::ranges::any_of(name, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\';
      }))
    return refuse();
  // Checks each part between slashes, so "a//b" fails on its empty part and "a/../b" on its "..".
  for (std::string_view rest = name;;) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  // Files and subfolders of the resource folder both come back with their path. The folder itself
  // is handled in the loop below, where it gives nothing.
  if (is_inside(name, kResourceFolder)) return fs::path(name);
  for (const Replacement& item : replacements()) {
    const std::string target = item.target.string();
    if (name == target) {
      // An entry of the wrong kind, such as a folder named like the executable, is refused.
      if (directory != item.folder) return refuse();
      return item.folder ? std::nullopt : std::optional<fs::path>(fs::path(name));
    }
    // Only a folder entry may be a container: "share" as a plain file falls through to the
    // refusal.
    if (directory && is_container_of(name, target)) return std::nullopt;
  }
  return refuse();
}

// Swaps the item's own part of the path for its staged name and keeps the rest:
// "share/quellora-voxhaven/a/b" becomes "share/.quellora-voxhaven.new/a/b". A path outside the
// items gives an empty path.
fs::path staged_path(const fs::path& target) {
  for (const Replacement& item : replacements()) {
    if (target == item.target) return item.staged();
    auto [end, _] = std::ranges::mismatch(item.target, target);
    if (item.folder && end == item.target.end()) {
      fs::path staged = item.staged();
      for (auto it =
               std::next(target.begin(), std::distance(item.target.begin(), item.target.end()));
           it != target.end(); ++it)
        staged /= *it;
      return staged;
    }
  }
  return {};
}

// With all three paths present, a folder goes through RemoveAside, MoveTargetAside, MoveStagedIn
// and then Done. A missing staged path with the target in place means the move already happened,
// which is what lets an interrupted run resume. With both missing there is nothing to move in,
// hence Broken.
Step next_step(const Replacement& item, bool staged_exists, bool target_exists, bool aside_exists) {
  if (!staged_exists) return target_exists ? Step::Done : Step::Broken;
  if (!target_exists || !item.folder) return Step::MoveStagedIn;
  // A folder cannot be renamed over a full one: the old one moves aside first, into a
  // place that must be free.
  return aside_exists ? Step::RemoveAside : Step::MoveTargetAside;
}

std::string journal_text(const Journal& journal) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Replacement& item : journal.items)
    items.push_back({{"target", item.target.generic_string()}, {"folder", item.folder}});
  nlohmann::ordered_json text{{"version", journal.version}, {"items", items}};
  return text.dump(2) + "\n";
}

std::expected<Journal, std::string> parse_journal(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  auto fail = [] { return std::unexpected(std::string("The update journal cannot be read")); };
  // Each key is tested before it is read, because operator[] on a const object must not be given
  // an absent key.
  if (!value.is_object() || !value.contains("version") || !value["version"].is_string() ||
      !value.contains("items") || !value["items"].is_array())
    return fail();
  Journal journal{value["version"].get<std::string>(), {}};
  for (const auto& entry : value["items"]) {
    if (!entry.is_object() || !entry.contains("target") || !entry["target"].is_string())
      return fail();
    if (!entry.contains("folder") || !entry["folder"].is_boolean()) return fail();
    Replacement item{fs::path(entry["target"].get<std::string>()), entry["folder"].get<bool>()};
    // Equality covers the folder flag too, so a known path with the wrong kind fails, and one such
    // entry rejects the whole journal.
    if (std::ranges::find(replacements(), item) == replacements().end()) return fail();
    journal.items.push_back(std::move(item));
  }
  return journal;
}

}  // namespace voxhaven::update
