#pragma once
// The loop that runs a connection's context and streams: libpulse's main loop
// interface on one thread of our own, in place of pa_threaded_mainloop. That loop
// writes a byte to its wake-up pipe whenever an event is enabled, even on its own
// thread, and reads the pipe empty on every pass: with a render per captured piece,
// a third of the stream thread's system calls. This one wakes its thread only when
// another thread changed what it waits for while it sleeps (one eventfd), and reads
// the eventfd only when it was written.
//
// Locking is pa_threaded_mainloop's: every libpulse call and every change of what the
// callbacks see hold lock(), which the thread holds but while it sleeps in poll();
// callbacks run with it held and never take it. wait_until() sleeps until signal() or
// its deadline, the lock released meanwhile.

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace voxhaven::audio::pulse {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the eventfd or the thread could not be made.
  bool start(const char* thread_name);
  // Ends and joins the thread (callbacks then stop); called without the lock. The
  // destructor stops it too, and frees what events are left.
  void stop();
  pa_mainloop_api* api() { return &api_; }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // With the lock held: wakes every wait_until().
  void signal() { woken_.notify_all(); }
  // With the lock held, from another thread than the loop's: sleeps until signal() or
  // `deadline`; false once the deadline has passed.
  bool wait_until(Clock::time_point deadline);

 private:
  void run();
  void wake();
  void rebuild_pollfds();
  void dispatch_defers();
  void dispatch_timers(Clock::time_point now);
  void dispatch_io();
  void free_dead();
  // How long poll() may sleep: none while a deferred event is still enabled, else until
  // the next timer; -1 (no limit) without either.
  std::chrono::microseconds sleep_limit(Clock::time_point now) const;

  static pa_io_event* io_new(pa_mainloop_api*, int fd, pa_io_event_flags_t events,
                             pa_io_event_cb_t cb, void* userdata);
  static void io_enable(pa_io_event*, pa_io_event_flags_t events);
  static void io_free(pa_io_event*);
  static void io_set_destroy(pa_io_event*, pa_io_event_destroy_cb_t cb);
  static pa_time_event* time_new(pa_mainloop_api*, const struct timeval* tv, pa_time_event_cb_t cb,
                                 void* userdata);
  static void time_restart(pa_time_event*, const struct timeval* tv);
  static void time_free(pa_time_event*);
  static void time_set_destroy(pa_time_event*, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* defer_new(pa_mainloop_api*, pa_defer_event_cb_t cb, void* userdata);
  static void defer_enable(pa_defer_event*, int enable);
  static void defer_free(pa_defer_event*);
  static void defer_set_destroy(pa_defer_event*, pa_defer_event_destroy_cb_t cb);
  static void quit(pa_mainloop_api*, int retval);

  pa_mainloop_api api_{};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::thread thread_;
  int wake_fd_ = -1;
  // The fields below are touched only with the lock held.
  bool quit_ = false;
  bool polling_ = false;
  bool pollfds_stale_ = true;
  int enabled_defers_ = 0;
  bool dead_events_ = false;
  std::vector<std::unique_ptr<pa_io_event>> io_events_;
  std::vector<std::unique_ptr<pa_time_event>> time_events_;
  std::vector<std::unique_ptr<pa_defer_event>> defer_events_;
  // What poll() watches: the eventfd first, then one entry per enabled io event.
  std::vector<pollfd> pollfds_;
  std::vector<pa_io_event*> polled_;
};

}  // namespace voxhaven::audio::pulse
