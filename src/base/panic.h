#pragma once
// The program's fault mechanism. A fault is an unrecoverable error on some thread:
// an explicit panic(), an exception that escapes to std::terminate, or a fatal
// signal. Each one runs the installed fault hook once, on the faulting thread,
// before the fault takes its course (a panic unwinds its thread as a Panic
// exception; the other two end the process through their previous handlers).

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
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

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

// Routes uncaught exceptions (std::terminate) and the fatal signals SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE and SIGILL to the fault hook; afterwards the handler
// that was in place before runs. Safe to call more than once.
void install_fault_handlers();

}  // namespace voxhaven
