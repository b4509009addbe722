#pragma once
// What every thread the program starts does first. Call it at the top of each thread
// entry the program owns (std::thread bodies, pthread entries):
//
//   std::thread([run] { voxhaven::setup_thread("voxhaven-engine"); ... });
//
// It names the thread (cut to the system's 15 bytes; nothing or "" leaves the name)
// and gives the thread an alternate signal stack of its own for as long as it runs,
// so that a stack overflow on it still reaches the crash handler instead of killing
// the process without a report. The stack is released when the thread ends. It also
// unblocks SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on the thread, so that a fault
// there reaches the crash handler.
//
// Safe to call more than once on a thread, and cheap after the first call, so code
// that runs on threads it did not start (an audio server's callbacks, whose threads
// start with every signal blocked) calls it on entry too.
// A thread that already has an alternate stack (a sanitizer's) keeps that one.

namespace voxhaven {

void setup_thread(const char* name = nullptr) noexcept;

// True when the calling thread has an alternate signal stack in place, ours or not.
bool has_alternate_signal_stack() noexcept;

}  // namespace voxhaven
