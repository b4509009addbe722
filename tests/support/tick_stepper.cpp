/*
 * Lets a test meter a thread's loop: each sleep counts a finished tick, then blocks until it can
 * take a permit or the stepper runs free.
 */
#include "support/tick_stepper.h"

#include <chrono>

namespace voxhaven::testing {

namespace {
constexpr auto kPatience = std::chrono::seconds(10);
}

std::function<void()> TickStepper::sleeper() {
  // Captures the shared state, not the stepper, so the sleep stays valid after the stepper is
  // gone.
  return [state = state_] {
    std::unique_lock lock(state->mutex);
    ++state->slept;
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return state->free || state->permits > 0; });
    if (!state->free) --state->permits;
  };
}

bool TickStepper::wait_for_ticks(int ticks) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kPatience, [&] { return state_->slept >= ticks; });
}

bool TickStepper::advance(int n) {
  int target = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->permits += n;
    // With 3 sleeps counted, advance(2) waits for the fifth.
    target = state_->slept + n;
  }
  state_->changed.notify_all();
  return wait_for_ticks(target);
}

void TickStepper::run_free() {
  {
    std::lock_guard lock(state_->mutex);
    state_->free = true;
  }
  state_->changed.notify_all();
}

int TickStepper::ticks() const {
  std::lock_guard lock(state_->mutex);
  return state_->slept;
}

}  // namespace voxhaven::testing
