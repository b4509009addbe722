#include "platform/pulse/pid_cache.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

namespace {

// What a forked child reports, as its exit status.
enum ChildSees { kOwnPid = 0, kStalePid = 1, kNoForkSeen = 2 };

int child_status(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PidCache, AnswersTheProcessPid) {
  voxhaven::audio::pulse::cache_pid();
  EXPECT_EQ(::getpid(), static_cast<pid_t>(::syscall(SYS_getpid)));
}

// The cache must not outlive a fork: the child has its own pid, and libpulse in the
// child must still see that it was forked (it refuses to run there).
TEST(PidCache, AForkedChildSeesItsOwnPidAndLibpulseSeesTheFork) {
  voxhaven::audio::pulse::cache_pid();
  pa_mainloop* loop = pa_mainloop_new();
  ASSERT_NE(loop, nullptr);
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pid cache test");
  ASSERT_NE(context, nullptr);  // libpulse has now seen this process's pid
  const pid_t parent = ::getpid();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t own = static_cast<pid_t>(::syscall(SYS_getpid));
    if (::getpid() != own || own == parent) ::_exit(kStalePid);
    ::_exit(pa_context_new(pa_mainloop_get_api(loop), "child") == nullptr ? kOwnPid : kNoForkSeen);
  }
  EXPECT_EQ(child_status(child), kOwnPid);
  EXPECT_EQ(::getpid(), parent);

  pa_context_unref(context);
  pa_mainloop_free(loop);
}

}  // namespace
