/*
 * Runs libpulse's callbacks on one thread that alternates between dispatching events and sleeping
 * in ppoll(). The static functions in the API table record what libpulse wants watched; each pass
 * of run() turns those records into a poll set and a sleep limit, then calls back what is due.
 * Freeing an event only marks it dead, and free_dead() releases it later, so pointers held during
 * dispatch stay valid. One mutex guards these records, and the loop gives it up only while it
 * sleeps.
 */
#include "platform/pulse/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "base/thread_setup.h"

using voxhaven::audio::pulse::EventLoop;

// libpulse's event records are opaque to it: each main loop defines its own.
struct pa_io_event {
  EventLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

// A timer fires once per arming: dispatch_timers() clears `enabled` before the callback, which may
// arm it again through time_restart().
struct pa_time_event {
  EventLoop* loop;
  bool enabled;
  EventLoop::Clock::time_point deadline;
  timeval given;  // handed back to the callback as it came
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_defer_event {
  EventLoop* loop;
  bool enabled;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace voxhaven::audio::pulse {
namespace {

// libpulse marks a time on its monotonic clock (CLOCK_MONOTONIC, the steady clock
// here) with this bit of tv_usec; a time without it is on the wall clock.
constexpr decltype(timeval::tv_usec) kMonotonicBit = 1L << 30;

// A wall-clock time becomes a distance from now on the steady clock, so a later change of the
// system's time does not move it. For tv = 100 s 250000 us with the wall clock at 98 s 750000000
// ns, that is 2 s + 0.25 s - 0.75 s = 1.5 s from now.
EventLoop::Clock::time_point deadline_of(const timeval& tv) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  if (tv.tv_usec & kMonotonicBit)
    return EventLoop::Clock::time_point(seconds(tv.tv_sec) +
                                        microseconds(tv.tv_usec & ~kMonotonicBit));
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const auto until = seconds(tv.tv_sec - wall.tv_sec) + microseconds(tv.tv_usec) -
                     std::chrono::nanoseconds(wall.tv_nsec);
  return EventLoop::Clock::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(until);
}

short poll_events(pa_io_event_flags_t flags) {
  return static_cast<short>(
      ((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t io_flags(short revents) {
  return static_cast<pa_io_event_flags_t>(((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
                                          ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
                                          ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
                                          ((revents & POLLERR) ? PA_IO_EVENT_ERROR : 0));
}

EventLoop* loop_of(pa_mainloop_api* api) { return static_cast<EventLoop*>(api->userdata); }

}  // namespace

EventLoop::EventLoop() {
  api_.userdata = this;
  api_.io_new = io_new;
  api_.io_enable = io_enable;
  api_.io_free = io_free;
  api_.io_set_destroy = io_set_destroy;
  api_.time_new = time_new;
  api_.time_restart = time_restart;
  api_.time_free = time_free;
  api_.time_set_destroy = time_set_destroy;
  api_.defer_new = defer_new;
  api_.defer_enable = defer_enable;
  api_.defer_free = defer_free;
  api_.defer_set_destroy = defer_set_destroy;
  api_.quit = quit;
}

EventLoop::~EventLoop() {
  stop();
  // What libpulse has not freed goes now, each with its destroy callback.
  std::lock_guard hold(mutex_);
  for (auto& e : io_events_) e->dead = true;
  for (auto& e : time_events_) e->dead = true;
  for (auto& e : defer_events_) e->dead = true;
  dead_events_ = true;
  free_dead();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool EventLoop::start(const char* thread_name) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  try {
    thread_ = std::thread([this, thread_name] {
      setup_thread(thread_name);
      run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void EventLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard hold(mutex_);
    quit_ = true;
    wake();
  }
  // The lock is released by now, since the loop needs it back after ppoll() before it can see
  // quit_.
  thread_.join();
}

bool EventLoop::wait_until(Clock::time_point deadline) {
  // The caller already holds the mutex: the unique_lock adopts it for the wait, and release() lets
  // go without unlocking, so the caller still holds it on return. A spurious wake-up also returns
  // true, so the caller must test its own condition again.
  std::unique_lock held(mutex_, std::adopt_lock);
  const bool in_time = woken_.wait_until(held, deadline) == std::cv_status::no_timeout;
  held.release();
  return in_time || Clock::now() < deadline;
}

// Only another thread can see the loop asleep in poll(): it changes what the loop waits
// for while holding the lock, which the loop gives up only to sleep.
void EventLoop::wake() {
  if (!polling_ || wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
}

void EventLoop::run() {
  std::unique_lock held(mutex_);
  while (!quit_) {
    // What the last pass enabled (a stream's queued writes, mostly) runs before the
    // loop sleeps, rather than after a poll() that returns at once.
    dispatch_defers();
    if (pollfds_stale_) rebuild_pollfds();
    const auto limit = sleep_limit(Clock::now());
    timespec span{};
    // A limit of 2500000 us becomes 2 s and 500000 * 1000 = 500000000 ns; a negative one passes no
    // timeout at all.
    if (limit.count() >= 0) {
      span.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
      span.tv_nsec = static_cast<long>(limit.count() % 1'000'000 * 1000);
    }
    // Set before the lock is released, so a thread that takes the lock next writes the eventfd.
    // Should that write come ahead of ppoll(), the count stays readable and the call returns at
    // once.
    polling_ = true;
    held.unlock();
    const int ready =
        ppoll(pollfds_.data(), pollfds_.size(), limit.count() >= 0 ? &span : nullptr, nullptr);
    held.lock();
    polling_ = false;
    if (ready < 0 && errno != EINTR) break;
    // One read resets the count, however many wakes it holds; left unread, it would make every
    // later ppoll() return at once.
    if (ready > 0 && pollfds_[0].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto read_back = read(wake_fd_, &count, sizeof count);
    }
    dispatch_timers(Clock::now());
    if (ready > 0) dispatch_io();
    free_dead();
  }
}

std::chrono::microseconds EventLoop::sleep_limit(Clock::time_point now) const {
  using std::chrono::microseconds;
  if (enabled_defers_ > 0) return microseconds(0);
  Clock::time_point next = Clock::time_point::max();
  for (const auto& e : time_events_)
    if (e->enabled && !e->dead) next = std::min(next, e->deadline);
  if (next == Clock::time_point::max()) return microseconds(-1);
  if (next <= now) return microseconds(0);
  // Rounded up: for a timer 1500 ns away, 1 us would wake the loop too early and cost another
  // pass, while 2 us finds it due.
  return std::chrono::ceil<microseconds>(next - now);
}

// Keeps polled_ in step with pollfds_, index by index, with a null for the eventfd in slot 0.
// Other threads only set pollfds_stale_, since ppoll() uses the array without the lock.
void EventLoop::rebuild_pollfds() {
  pollfds_.clear();
  polled_.clear();
  pollfds_.push_back({wake_fd_, POLLIN, 0});
  polled_.push_back(nullptr);
  for (const auto& e : io_events_) {
    // An event with no flags is left out altogether, as poll() would report hang-ups and errors on
    // its fd even unasked.
    if (e->dead || e->events == PA_IO_EVENT_NULL) continue;
    pollfds_.push_back({e->fd, poll_events(e->events), 0});
    polled_.push_back(e.get());
  }
  pollfds_stale_ = false;
}

// A callback may add and free events: indices, not iterators, and the dead are skipped
// (they are freed after the pass).
void EventLoop::dispatch_defers() {
  if (enabled_defers_ == 0) return;
  // The size is read each time round, so an event added by a callback runs in this same pass. An
  // enabled event runs again on each pass until it is disabled or freed.
  for (std::size_t i = 0; i < defer_events_.size(); ++i) {
    pa_defer_event* e = defer_events_[i].get();
    if (e->enabled && !e->dead) e->callback(&api_, e, e->userdata);
  }
}

void EventLoop::dispatch_timers(Clock::time_point now) {
  for (std::size_t i = 0; i < time_events_.size(); ++i) {
    pa_time_event* e = time_events_[i].get();
    if (!e->enabled || e->dead || e->deadline > now) continue;
    e->enabled = false;
    // Copied because a time_restart() in the callback overwrites e->given while the callback may
    // still be reading its argument.
    const timeval given = e->given;
    e->callback(&api_, e, &given, e->userdata);
  }
}

void EventLoop::dispatch_io() {
  for (std::size_t i = 1; i < pollfds_.size(); ++i) {
    pa_io_event* e = polled_[i];
    if (!pollfds_[i].revents || e->dead) continue;
    e->callback(&api_, e, e->fd, io_flags(pollfds_[i].revents), e->userdata);
  }
}

void EventLoop::free_dead() {
  if (!dead_events_) return;
  dead_events_ = false;
  const auto sweep = [this](auto& events) {
    // A destroy callback may free another event: it is then swept on the next pass.
    for (std::size_t i = 0; i < events.size();) {
      if (!events[i]->dead) {
        ++i;
        continue;
      }
      // Taken out of the vector before its destroy callback, which may add events and move the
      // vector's storage; `gone` keeps the record alive until the callback returns. `i` stays put,
      // as the next event has slid into its place.
      auto gone = std::move(events[i]);
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
      if (gone->destroy) gone->destroy(&api_, gone.get(), gone->userdata);
    }
  };
  sweep(io_events_);
  sweep(time_events_);
  sweep(defer_events_);
}

pa_io_event* EventLoop::io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                               pa_io_event_cb_t cb, void* userdata) {
  EventLoop* loop = loop_of(api);
  loop->io_events_.push_back(
      std::make_unique<pa_io_event>(pa_io_event{loop, fd, events, cb, userdata}));
  loop->pollfds_stale_ = true;
  loop->wake();
  return loop->io_events_.back().get();
}

void EventLoop::io_enable(pa_io_event* e, pa_io_event_flags_t events) {
  if (e->events == events) return;
  e->events = events;
  e->loop->pollfds_stale_ = true;
  e->loop->wake();
}

// Wakes a sleeping loop so that it drops the fd from its poll set without waiting for another
// event.
void EventLoop::io_free(pa_io_event* e) {
  e->dead = true;
  e->loop->dead_events_ = true;
  e->loop->pollfds_stale_ = true;
  e->loop->wake();
}

void EventLoop::io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

pa_time_event* EventLoop::time_new(pa_mainloop_api* api, const struct timeval* tv,
                                   pa_time_event_cb_t cb, void* userdata) {
  EventLoop* loop = loop_of(api);
  auto e = std::make_unique<pa_time_event>(
      pa_time_event{loop, tv != nullptr, {}, tv ? *tv : timeval{}, cb, userdata});
  if (tv) e->deadline = deadline_of(*tv);
  loop->time_events_.push_back(std::move(e));
  loop->wake();
  return loop->time_events_.back().get();
}

void EventLoop::time_restart(pa_time_event* e, const struct timeval* tv) {
  e->enabled = tv != nullptr;
  if (tv) {
    e->given = *tv;
    e->deadline = deadline_of(*tv);
  }
  e->loop->wake();
}

// No wake is needed: at worst the loop gets up at the old deadline and skips the dead timer.
void EventLoop::time_free(pa_time_event* e) {
  e->dead = true;
  e->loop->dead_events_ = true;
}

void EventLoop::time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
  e->destroy = cb;
}

pa_defer_event* EventLoop::defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata) {
  EventLoop* loop = loop_of(api);
  loop->defer_events_.push_back(
      std::make_unique<pa_defer_event>(pa_defer_event{loop, true, cb, userdata}));
  ++loop->enabled_defers_;
  loop->wake();
  return loop->defer_events_.back().get();
}

void EventLoop::defer_enable(pa_defer_event* e, int enable) {
  // Only a real change may touch the count: enabling twice would leave it at 1 after one disable,
  // and sleep_limit() would then never let the loop sleep.
  if (e->dead || e->enabled == (enable != 0)) return;
  e->enabled = enable != 0;
  e->loop->enabled_defers_ += e->enabled ? 1 : -1;
  if (e->enabled) e->loop->wake();
}

void EventLoop::defer_free(pa_defer_event* e) {
  // Taken off the count once: `enabled` is false from now on, so a second free does not count it
  // again, and defer_enable() ignores a dead event.
  if (e->enabled) --e->loop->enabled_defers_;
  e->enabled = false;
  e->dead = true;
  e->loop->dead_events_ = true;
}

void EventLoop::defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
  e->destroy = cb;
}

// Takes effect when run() next tests quit_, after the rest of the current pass. The return value
// is dropped, and the thread still has to be joined by stop().
void EventLoop::quit(pa_mainloop_api* api, int) {
  EventLoop* loop = loop_of(api);
  loop->quit_ = true;
  loop->wake();
}

}  // namespace voxhaven::audio::pulse
