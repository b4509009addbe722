#pragma once
// Where the window may go. It shows the program's own page and nothing else: the
// bridge to the program lives in that page, so a foreign page inside the window
// would be handed the program's calls. Web addresses the page links to open in the
// user's browser instead; anything else is refused.

#include <string_view>

namespace voxhaven {

enum class NavigationVerdict {
  Stay,           // the program's own page: voxhaven://localhost/...
  OpenInBrowser,  // an http or https address: handed to the shell opener
  Refuse,         // anything else (file:, data:, about:, other schemes and hosts)
};

NavigationVerdict decide_navigation(std::string_view uri);

}  // namespace voxhaven
