// The Windows counterpart of panic.cpp: the same hooks, panics and uncaught
// exceptions; hardware faults (access violation, stack overflow, ...) arrive through
// the unhandled-exception filter and abort() through SIGABRT instead of POSIX signals.

#include "base/panic.h"

#include <windows.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/thread_setup.h"

namespace voxhaven {

namespace {

// The installed hook; null means the default. Replaced hooks are parked, never
// freed, because another thread may still be running one of them.
std::atomic<const FaultHook*> g_hook{nullptr};

void park(const FaultHook* hook) {
  if (hook == nullptr) return;
  static std::mutex mutex;
  static std::vector<std::unique_ptr<const FaultHook>> parked;
  std::lock_guard lock(mutex);
  parked.emplace_back(hook);
}

// Set while this thread runs the hook, and for good once a fault that ends the
// process has been reported, so the paths that follow do not report it again.
thread_local bool t_in_fault = false;

void run_hook(const FaultInfo& fault) {
  t_in_fault = true;
  try {
    if (const FaultHook* hook = g_hook.load(std::memory_order_acquire)) {
      (*hook)(fault);
    } else {
      default_fault_hook(fault);
    }
  } catch (...) {
    // A hook that throws must not turn one fault into another.
  }
}

std::atomic<SignalFaultHook> g_signal_hook{nullptr};
std::terminate_handler g_previous_terminate = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
using SignalHandler = void (*)(int);
SignalHandler g_previous_abort = SIG_DFL;

std::optional<std::string> exception_text(const std::exception_ptr& error) {
  if (!error) return "terminate called without an active exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

bool is_panic(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Panic&) {
    return true;
  } catch (...) {
    return false;
  }
}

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

[[noreturn]] void on_terminate() {
  if (!t_in_fault) {
    const auto error = std::current_exception();
    // A panic was reported when it was raised.
    if (!is_panic(error)) run_hook(FaultInfo{.payload = exception_text(error), .location = std::nullopt});
    t_in_fault = true;
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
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

void panic(std::string message, std::source_location where) {
  if (t_in_fault) std::abort();  // a fault inside the hook itself
  run_hook(FaultInfo{.payload = message,
                     .location = FaultLocation{where.file_name(), where.line(), where.column()}});
  t_in_fault = false;
  throw Panic(std::move(message));
}

bool catch_fault(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const Panic&) {
    return false;
  } catch (...) {
    run_hook(FaultInfo{.payload = exception_text(std::current_exception()), .location = std::nullopt});
    t_in_fault = false;
    return false;
  }
}

void default_fault_hook(const FaultInfo& fault) {
  std::array<char, 64> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) name[0] = '\0';
  const std::string where = fault.location ? fault.location->file + ":" + std::to_string(fault.location->line) +
                                                 ":" + std::to_string(fault.location->column)
                                           : "an unknown location";
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", name.data(), where.c_str(),
               fault.payload ? fault.payload->c_str() : "(no message)");
  std::fflush(stderr);
}

// Windows has no fatal signals for this hook: its faults reach the fault hook. It is
// kept so that the crash reporter installs the same way on every platform.
void default_signal_fault_hook(const SignalFault& fault) noexcept {
  std::fprintf(stderr, "%s\n", fault.message);
}

SignalFaultHook take_signal_fault_hook() {
  const SignalFaultHook taken = g_signal_hook.exchange(nullptr, std::memory_order_acq_rel);
  return taken != nullptr ? taken : default_signal_fault_hook;
}

void set_signal_fault_hook(SignalFaultHook hook) { g_signal_hook.store(hook, std::memory_order_release); }

FaultHook take_fault_hook() {
  const FaultHook* taken = g_hook.exchange(nullptr, std::memory_order_acq_rel);
  FaultHook result = taken ? *taken : FaultHook(default_fault_hook);
  park(taken);
  return result;
}

void set_fault_hook(FaultHook hook) {
  park(g_hook.exchange(new FaultHook(std::move(hook)), std::memory_order_acq_rel));
}

void install_fault_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    // Room for the filter to run after a stack overflow on this thread.
    setup_thread();
    g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
    g_previous_abort = std::signal(SIGABRT, on_abort);
    if (g_previous_abort == SIG_ERR) g_previous_abort = SIG_DFL;
  });
}

}  // namespace voxhaven
