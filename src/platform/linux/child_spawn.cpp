/*
 * Collects what a child process should start with, then starts it. The constructor sets signals
 * and session, the redirect calls queue descriptor changes, and start() adds the closing step and
 * spawns; queued actions run in the order added, so redirections must come before start().
 */
#include "platform/linux/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace voxhaven::platform {

ChildSpawn::ChildSpawn(bool own_session) {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  // The mask and default set above take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes_, flags);
}

ChildSpawn::~ChildSpawn() {
  posix_spawnattr_destroy(&attributes_);
  posix_spawn_file_actions_destroy(&actions_);
}

void ChildSpawn::redirect(int fd, int target) {
  posix_spawn_file_actions_adddup2(&actions_, fd, target);
}

void ChildSpawn::input_from_null() {
  posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
}

// argv must end with a null pointer; the child gets our environment.
int ChildSpawn::start(pid_t& child, char* const argv[], bool search) {
  // Closed last, after the redirections have taken what they need.
  posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  return search ? posix_spawnp(&child, argv[0], &actions_, &attributes_, argv, environ)
                : posix_spawn(&child, argv[0], &actions_, &attributes_, argv, environ);
}

}  // namespace voxhaven::platform
