#pragma once
// A scoped hold of a C library's event-loop lock (pw_thread_loop): locked for the life
// of the object, released on every way out of the scope.
//
//   using ThreadLoopLock = LoopLock<pw_thread_loop, pw_thread_loop_lock, pw_thread_loop_unlock>;
//   ThreadLoopLock hold(loop);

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
