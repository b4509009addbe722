#pragma once
// libpulse checks on every call whether the process has forked, by comparing getpid()
// with the pid it saw first; since glibc 2.25 getpid() is a system call each time, and
// the streams make thousands of those calls a second. This file defines the process's
// getpid(): once cache_pid() has run it answers from a cache, which a forked child
// clears, so that the child (and libpulse in it) sees its own pid.

namespace voxhaven::audio::pulse {

// Fills the cache; safe to call again and from any thread.
void cache_pid();

}  // namespace voxhaven::audio::pulse
