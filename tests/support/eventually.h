#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace voxhaven::testing {

// Waits for a condition that another thread brings about, polling every millisecond;
// false once `limit` has passed (generous: a loaded machine can be slow).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace voxhaven::testing
