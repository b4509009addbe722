#pragma once
// Start at login. The platform keeps one entry that starts the program when the
// user logs in; set_autostart writes or deletes it, is_autostart_enabled tells
// whether it is there (whatever program path it names).

#include <expected>
#include <string>
#include <string_view>

namespace voxhaven {

class Autostart {
 public:
  virtual ~Autostart() = default;

  // Errors: "Open Run key: {error}", "current_exe: {error}", "Set Run value: {error}".
  virtual std::expected<void, std::string> set_autostart(bool enable) = 0;
  virtual bool is_autostart_enabled() = 0;
};

// The XDG desktop entry that starts the executable at `path`, with no arguments.
std::string autostart_desktop_entry(std::string_view path);

// The path as one quoted argument of a desktop entry's Exec key: escaped for the
// quoting rules, then for the string rules, with "%%" for "%". Ill-formed UTF-8
// and control characters without an escape become U+FFFD, so the entry stays valid.
std::string desktop_exec_argument(std::string_view path);

}  // namespace voxhaven
