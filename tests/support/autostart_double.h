#pragma once
// Start at login as a test sees it: records every change asked for and fails on request.

#include <optional>
#include <string>
#include <vector>

#include "settings/autostart.h"

namespace voxhaven::testing {

class AutostartDouble : public Autostart {
 public:
  std::expected<void, std::string> set_autostart(bool enable) override {
    calls.push_back(enable);
    if (fail) return std::unexpected(*fail);
    enabled = enable;
    return {};
  }
  bool is_autostart_enabled() override { return enabled; }

  std::vector<bool> calls;
  std::optional<std::string> fail;
  bool enabled = true;
};

}  // namespace voxhaven::testing
