#include "platform/pulse/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

namespace {

using voxhaven::audio::pulse::EventLoop;
using namespace std::chrono_literals;

// Waits with the loop's lock held until `done()`; false when it took over 10 s.
template <class Done>
bool wait_for(EventLoop& loop, Done done) {
  const auto deadline = EventLoop::Clock::now() + 10s;
  while (!done())
    if (!loop.wait_until(deadline)) return done();
  return true;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void put() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// What the callbacks saw, touched with the loop's lock held.
struct Seen {
  explicit Seen(EventLoop* on = nullptr) : loop(on) {}
  EventLoop* loop;
  int calls = 0;
  int destroyed = 0;
  pa_io_event_flags_t flags = PA_IO_EVENT_NULL;
  std::thread::id thread;
};

// With the lock held: returns once the loop has run a pass and gone to sleep (it gives
// the lock up only to sleep), so that what the test adds next must wake it.
void until_asleep(EventLoop& loop) {
  struct Pass {
    EventLoop* loop;
    bool ran = false;
  } pass{&loop};
  pa_mainloop_api* api = loop.api();
  pa_defer_event* once = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* data) {
        auto* p = static_cast<Pass*>(data);
        p->ran = true;
        a->defer_free(e);
        p->loop->signal();
      },
      &pass);
  ASSERT_NE(once, nullptr);
  ASSERT_TRUE(wait_for(loop, [&] { return pass.ran; }));
}

TEST(PulseEventLoop, ReadableDescriptorReachesItsCallbackOnTheLoopThread) {
  EventLoop loop;
  ASSERT_TRUE(loop.start("test-loop"));
  Pipe pipe;
  Seen seen(&loop);
  pa_mainloop_api* api = loop.api();
  std::unique_lock hold(loop);
  // Added while the loop sleeps: it must wake up to watch the new descriptor.
  until_asleep(loop);
  pa_io_event* io = api->io_new(
      api, pipe.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* data) {
        auto* s = static_cast<Seen*>(data);
        char c;
        while (::read(fd, &c, 1) == 1) ++s->calls;
        s->flags = flags;
        s->thread = std::this_thread::get_id();
        s->loop->signal();
      },
      &seen);
  pipe.put();
  ASSERT_TRUE(wait_for(loop, [&] { return seen.calls == 1; }));
  EXPECT_EQ(seen.flags & PA_IO_EVENT_INPUT, PA_IO_EVENT_INPUT);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // Disabled, it no longer fires; enabled again, it does.
  api->io_enable(io, PA_IO_EVENT_NULL);
  pipe.put();
  api->io_enable(io, PA_IO_EVENT_INPUT);
  ASSERT_TRUE(wait_for(loop, [&] { return seen.calls == 2; }));
  api->io_free(io);
  hold.unlock();
  loop.stop();
}

// A deferred event runs on every pass while enabled; one enabled from another thread
// while the loop sleeps wakes it.
TEST(PulseEventLoop, DeferredEventRunsWhileEnabled) {
  EventLoop loop;
  ASSERT_TRUE(loop.start("test-loop"));
  Seen seen(&loop);
  pa_mainloop_api* api = loop.api();
  std::unique_lock hold(loop);
  pa_defer_event* defer = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* data) {
        auto* s = static_cast<Seen*>(data);
        if (++s->calls % 3 == 0) a->defer_enable(e, 0);  // three runs, then it rests
        s->loop->signal();
      },
      &seen);
  ASSERT_TRUE(wait_for(loop, [&] { return seen.calls == 3; }));
  until_asleep(loop);
  api->defer_enable(defer, 1);
  ASSERT_TRUE(wait_for(loop, [&] { return seen.calls == 6; }));
  api->defer_set_destroy(defer, [](pa_mainloop_api*, pa_defer_event*, void* data) {
    ++static_cast<Seen*>(data)->destroyed;
  });
  api->defer_free(defer);
  hold.unlock();
  loop.stop();
  EXPECT_EQ(seen.calls, 6);
  EXPECT_EQ(seen.destroyed, 1);
}

// libpulse's own timers (as its streams and contexts set them) are on its monotonic
// clock: each fires once its time has come, and not before.
TEST(PulseEventLoop, LibpulseTimerFiresAtItsTime) {
  EventLoop loop;
  ASSERT_TRUE(loop.start("test-loop"));
  pa_context* context = pa_context_new(loop.api(), "event loop test");
  ASSERT_NE(context, nullptr);
  struct Alarm {
    EventLoop* loop;
    pa_usec_t due;
    pa_usec_t rang = 0;
  } alarm{&loop, pa_rtclock_now() + 30'000};
  std::unique_lock hold(loop);
  pa_time_event* timer = pa_context_rttime_new(
      context, alarm.due,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = pa_rtclock_now();
        a->loop->signal();
      },
      &alarm);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(wait_for(loop, [&] { return alarm.rang != 0; }));
  EXPECT_GE(alarm.rang, alarm.due);
  // Set again, it fires again.
  alarm.due = pa_rtclock_now() + 10'000;
  alarm.rang = 0;
  pa_context_rttime_restart(context, timer, alarm.due);
  ASSERT_TRUE(wait_for(loop, [&] { return alarm.rang != 0; }));
  EXPECT_GE(alarm.rang, alarm.due);
  loop.api()->time_free(timer);
  pa_context_unref(context);
  hold.unlock();
  loop.stop();
}

// An event freed in its own callback is not called again, and events left at the
// loop's end are destroyed with it.
TEST(PulseEventLoop, EventsFreedInTheirCallbackOrLeftAtTheEndAreDestroyedOnce) {
  Pipe pipe;
  Seen seen;
  Seen left;
  const auto count_destroy = [](pa_mainloop_api*, pa_io_event*, void* data) {
    ++static_cast<Seen*>(data)->destroyed;
  };
  {
    EventLoop loop;
    seen.loop = &loop;
    ASSERT_TRUE(loop.start("test-loop"));
    pa_mainloop_api* api = loop.api();
    std::unique_lock hold(loop);
    pa_io_event* once = api->io_new(
        api, pipe.fds[0], PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t, void* data) {
          auto* s = static_cast<Seen*>(data);
          ++s->calls;
          a->io_free(e);  // the byte stays unread: a live event would fire again
          s->loop->signal();
        },
        &seen);
    api->io_set_destroy(once, count_destroy);
    pa_io_event* kept = api->io_new(
        api, pipe.fds[1], PA_IO_EVENT_NULL,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}, &left);
    api->io_set_destroy(kept, count_destroy);
    pipe.put();
    ASSERT_TRUE(wait_for(loop, [&] { return seen.destroyed == 1; }));
    hold.unlock();
  }
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_EQ(left.destroyed, 1);
}

}  // namespace
