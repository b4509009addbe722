#pragma once
// Stands in for the engine thread's 50 ms sleep, so a test decides when each tick
// runs and knows when the thread is idle between two ticks.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace voxhaven::testing {

class TickStepper {
 public:
  // The sleep to give the engine thread: it reports that a tick ended and waits.
  std::function<void()> sleeper();

  // Waits until the thread has finished `ticks` ticks in total and sleeps.
  bool wait_for_ticks(int ticks);
  // Lets `n` more ticks run and waits until the thread sleeps again.
  bool advance(int n = 1);
  // From now on every sleep returns at once (to let a stopped thread exit).
  void run_free();
  int ticks() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    int slept = 0;
    int permits = 0;
    bool free = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace voxhaven::testing
