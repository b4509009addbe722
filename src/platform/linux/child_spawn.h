#pragma once
// posix_spawn for a child that starts clean: every signal at its default and none
// blocked, and no descriptor of ours beyond the three standard ones, whatever a library
// left open. No fork of our multi-threaded process.

#include <spawn.h>
#include <sys/types.h>

namespace voxhaven::platform {

class ChildSpawn {
 public:
  // `own_session`: the child leads a session of its own (a program left running).
  explicit ChildSpawn(bool own_session);
  ~ChildSpawn();
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;

  // The child gets `fd` as its descriptor `target` (standard output or error).
  void redirect(int fd, int target);
  // The child reads /dev/null as standard input.
  void input_from_null();
  // Starts argv[0], looked up in PATH when `search`. Returns 0 or the error number.
  int start(pid_t& child, char* const argv[], bool search);

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace voxhaven::platform
