#include "settings/settings_file.h"

#include "base/file_io.h"
#include "base/logging.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "settings/records_json.h"

namespace voxhaven {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> write_error(int errnum) {
  return std::unexpected("Write config: " + os_error_text(errnum));
}

// The rename would replace a file that cannot be opened for writing (read-only, or a
// folder in its place); such a file is reported as a write failure instead.
int check_replaceable(const fs::path& path) { return file_io::check_writable(path); }

}  // namespace

std::expected<fs::path, std::string> config_path() {
  const auto folder = paths::data_dir();
  if (!folder) return std::unexpected("Could not resolve config directory");
  if (const int error = file_io::create_directories(*folder))
    return std::unexpected("Create config dir: " + os_error_text(error));
  return *folder / "config.json";
}

AppConfig load_config() {
  const auto path = config_path();
  if (!path) return AppConfig{};
  // Saves that were killed half-way left their temporaries behind.
  file_io::remove_stale_temporaries(*path);
  const auto text = file_io::read_regular_file(*path, kMaxSettingsFileBytes);
  if (!text) {
    // The odd file stays where it is, for its owner to look at; the next save
    // replaces it.
    if (!text.error().missing) {
      logging::logger(logging::kApp)
          ->warn("Settings file {} ignored: {}; using the default settings", path->string(),
                 text.error().reason);
    }
    return AppConfig{};
  }
  auto config = app_config_from_text(*text);
  return config ? *std::move(config) : AppConfig{};
}

std::expected<void, std::string> save_config(const AppConfig& config) {
  const auto path = config_path();
  if (!path) return std::unexpected(path.error());
  const std::string text = to_pretty_json(config);
  // A file that the next start could not read would lose every setting.
  if (text.size() > kMaxSettingsFileBytes) {
    return std::unexpected("Write config: the settings come to " + std::to_string(text.size()) +
                           " bytes, more than the " + std::to_string(kMaxSettingsFileBytes) +
                           " bytes that can be loaded again");
  }

  if (const int error = check_replaceable(*path)) return write_error(error);
  if (const int error = file_io::replace_file(*path, text, 0666)) return write_error(error);
  return {};
}

}  // namespace voxhaven
