#pragma once
// What the page may call of the desktop shell's own services ("plugin:app|version",
// "plugin:updater|check", ...). Permissions name either a whole default set of the
// shell ("core:window:default") or one command; resolving them gives the flat list
// of commands that the shell checks every page call against. The program's own
// commands are not governed by this.

#include <string>
#include <string_view>
#include <vector>

namespace voxhaven {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // the window labels it applies to
  bool local = true;                     // pages served from inside the program only
  std::vector<std::string> permissions;  // set names and single commands
};

// One command ("plugin:<service>|<command>") granted to one window.
struct Grant {
  std::string window;
  std::string command;
  auto operator<=>(const Grant&) const = default;
};

class ResolvedGrants {
 public:
  ResolvedGrants() = default;
  explicit ResolvedGrants(std::vector<Grant> grants);

  // True when `window` may call `command` (exact names, case-sensitive).
  bool allows(std::string_view window, std::string_view command) const;
  const std::vector<Grant>& entries() const { return grants_; }

 private:
  std::vector<Grant> grants_;  // sorted, unique
};

// The commands of one of the shell's default sets, empty for an unknown name.
std::vector<std::string_view> default_set_commands(std::string_view set_name);

// Expands set names through the catalogue above and binds every command to each of
// the capability's windows. A permission that is neither a known set nor a
// "plugin:<service>|<command>" name grants nothing.
ResolvedGrants resolve_grants(const Capability& capability);

}  // namespace voxhaven
