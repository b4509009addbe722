#pragma once
// A scoped hold of a C library's event-loop lock (pw_thread_loop, pa_threaded_mainloop):
// locked for the life of the object, released on every way out of the scope.
//
//   using MainloopLock = LoopLock<pa_threaded_mainloop, pa_threaded_mainloop_lock,
//                                 pa_threaded_mainloop_unlock>;
//   MainloopLock hold(loop);

namespace voxhaven {

template <typename Loop, void (*Lock)(Loop*), void (*Unlock)(Loop*)>
class LoopLock {
 public:
  explicit LoopLock(Loop* loop) noexcept : loop_(loop) { Lock(loop_); }
  ~LoopLock() { Unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Loop* loop_;
};

}  // namespace voxhaven
