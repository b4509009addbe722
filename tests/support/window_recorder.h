#pragma once
// A window double that records every request in order ("show", "unminimize",
// "focus", "hide"), failing each one with `fail` when set.

#include <string>
#include <vector>

#include "app_handle_double.h"

namespace voxhaven::testing {

class RecordingWindow : public WindowDouble {
 public:
  std::expected<void, std::string> show() override { return note("show", WindowDouble::show()); }
  std::expected<void, std::string> hide() override { return note("hide", WindowDouble::hide()); }
  std::expected<void, std::string> set_focus() override { return note("focus", fail_or_ok()); }
  std::expected<void, std::string> unminimize() override {
    return note("unminimize", fail_or_ok());
  }

  std::vector<std::string> requests;

 private:
  std::expected<void, std::string> fail_or_ok() const {
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::expected<void, std::string> note(const char* what, std::expected<void, std::string> r) {
    requests.emplace_back(what);
    return r;
  }
};

}  // namespace voxhaven::testing
