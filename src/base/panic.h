#pragma once
// The program's fault mechanism. A fault is an unrecoverable error on some thread:
// an explicit panic(), an exception that escapes to std::terminate, or a fatal
// signal. Each one runs the installed hook once, on the faulting thread, before the
// fault takes its course (a panic unwinds its thread as a Panic exception; the other
// two end the process through their previous handlers).
//
// A fatal signal can strike while its thread, or another, holds a lock that the rest
// of the program needs (the allocator's, stdio's, the logger's), so it runs its own
// hook, a plain function restricted to async-signal-safe calls, instead of the fault
// hook.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace voxhaven {

struct FaultLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct FaultInfo {
  std::optional<std::string> payload;  // absent when the fault carries no text
  std::optional<FaultLocation> location;
};

using FaultHook = std::function<void(const FaultInfo&)>;

// What a panic throws once the hook has seen it. Catch it only where a thread's
// fault must be contained (the hook has already reported it).
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Raises a fault with the message at the caller's source position.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Runs `body` and contains a fault that escapes it, for a thread whose fault must
// not end the process: a panic (already reported) or any other exception (reported
// here, as an uncaught one would be). Returns false when `body` faulted.
bool catch_fault(const std::function<void()>& body);

// The hook in place until one is set: prints the fault and its position on stderr.
void default_fault_hook(const FaultInfo& fault);

// Takes the installed hook out, leaving the default hook in its place.
FaultHook take_fault_hook();
// Installs a hook for every later fault on every thread.
void set_fault_hook(FaultHook hook);

// A fatal signal as its hook sees it. `message` is "fatal signal SIGSEGV" and the
// like: static text.
struct SignalFault {
  int signal = 0;
  const char* message = "";
};

// Runs inside the signal handler, on the faulting thread (on its alternate stack after
// a stack overflow). It may only make async-signal-safe calls: no allocation, no
// locks, no stdio, no logger. Only one thread runs it at a time.
using SignalFaultHook = void (*)(const SignalFault& fault) noexcept;

// The signal hook in place until one is set: writes what default_fault_hook would
// print to stderr, with write(2).
void default_signal_fault_hook(const SignalFault& fault) noexcept;
// Takes the installed signal hook out, leaving the default one in its place.
SignalFaultHook take_signal_fault_hook();
// Installs the hook for every later fatal signal.
void set_signal_fault_hook(SignalFaultHook hook);

// Routes uncaught exceptions (std::terminate) to the fault hook and the fatal signals
// SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL to the signal hook; afterwards the
// handler that was in place before runs. Gives the calling thread an alternate signal
// stack (setup_thread). Safe to call more than once.
//
// Inside the signal handler: a second fatal signal on the reporting thread ends the
// process at once; a fatal signal on another thread waits (up to 5 s) for the report
// to finish and then takes its course without a report of its own; a report that
// takes longer than 10 s is ended by SIGALRM's default action.
void install_fault_handlers();

}  // namespace voxhaven
