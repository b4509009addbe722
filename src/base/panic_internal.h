#pragma once
// What panic.cpp (hooks, panics, uncaught exceptions: the same on every platform) shares
// with the platform's fatal-fault half (fault_signals.cpp, fault_signals_windows.cpp).

#include "base/panic.h"

namespace voxhaven::fault_detail {

// Set while this thread runs the hook, and for good once a fault that ends the
// process has been reported, so the paths that follow do not report the same fault
// again. Constant-initialised (and initial-exec where the platform has it), so that a
// signal handler reads it with a plain memory access.
#ifdef _WIN32
extern constinit thread_local bool t_in_fault;
#else
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool t_in_fault;
#endif

// Runs the installed fault hook (or the default one) on this thread; a hook that
// throws is contained.
void run_hook(const FaultInfo& fault);

// The installed signal hook, or the default one.
SignalFaultHook signal_hook() noexcept;

// The platform's half of install_fault_handlers: its fatal faults to the hooks.
void install_fatal_fault_handlers();

}  // namespace voxhaven::fault_detail
