// The Windows counterpart of fault_signals.cpp: hardware faults (access violation,
// stack overflow, ...) arrive through the unhandled-exception filter and abort()
// through SIGABRT, and both go to the fault hook (Windows has no fatal signals for the
// signal hook).

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/panic_internal.h"

namespace voxhaven {

namespace {

using fault_detail::run_hook;
using fault_detail::t_in_fault;

LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
using SignalHandler = void (*)(int);
SignalHandler g_previous_abort = SIG_DFL;

std::string_view exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    default: return "exception";
  }
}

// Best effort, as with the POSIX signals: the hook allocates and writes a file on a
// thread whose state is broken, but the process is going down anyway.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  if (!t_in_fault) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    run_hook(FaultInfo{.payload = fmt::format("fatal {} (0x{:08X})", exception_name(code), code),
                       .location = std::nullopt});
  }
  if (g_previous_filter != nullptr) return g_previous_filter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
  if (!t_in_fault) run_hook(FaultInfo{.payload = "fatal signal SIGABRT", .location = std::nullopt});
  std::signal(sig, g_previous_abort);
  std::raise(sig);
}

}  // namespace

// Windows has no fatal signals for this hook: its faults reach the fault hook. It is
// kept so that the crash reporter installs the same way on every platform.
void default_signal_fault_hook(const SignalFault& fault) noexcept {
  std::fprintf(stderr, "%s\n", fault.message);
}

namespace fault_detail {

void install_fatal_fault_handlers() {
  g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  g_previous_abort = std::signal(SIGABRT, on_abort);
  if (g_previous_abort == SIG_ERR) g_previous_abort = SIG_DFL;
}

}  // namespace fault_detail

}  // namespace voxhaven
