// The fault hooks, panics and uncaught exceptions, the same on every platform. The
// fatal faults (signals, or Windows' unhandled exceptions) are the platform's half:
// fault_signals.cpp and fault_signals_windows.cpp.

#include "base/panic.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/panic_internal.h"
#include "base/thread_setup.h"

namespace voxhaven {

namespace fault_detail {

constinit thread_local bool t_in_fault = false;

}  // namespace fault_detail

namespace {

using fault_detail::run_hook;
using fault_detail::t_in_fault;

// The installed hook; null means the default. Replaced hooks are parked, never
// freed, because another thread may still be running one of them.
std::atomic<const FaultHook*> g_hook{nullptr};

// The installed signal hook; null means the default.
std::atomic<SignalFaultHook> g_signal_hook{nullptr};

std::terminate_handler g_previous_terminate = nullptr;

void park(const FaultHook* hook) {
  if (hook == nullptr) return;
  static std::mutex mutex;
  static std::vector<std::unique_ptr<const FaultHook>> parked;
  std::lock_guard lock(mutex);
  parked.emplace_back(hook);
}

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

[[noreturn]] void on_terminate() {
  if (!t_in_fault) {
    const auto error = std::current_exception();
    // A panic was reported when it was raised.
    if (!is_panic(error))
      run_hook(FaultInfo{.payload = exception_text(error), .location = std::nullopt});
    t_in_fault = true;
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

namespace fault_detail {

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

SignalFaultHook signal_hook() noexcept {
  const SignalFaultHook hook = g_signal_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook : default_signal_fault_hook;
}

}  // namespace fault_detail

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
    run_hook(
        FaultInfo{.payload = exception_text(std::current_exception()), .location = std::nullopt});
    t_in_fault = false;
    return false;
  }
}

void default_fault_hook(const FaultInfo& fault) {
  std::array<char, 64> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) name[0] = '\0';
  const std::string where = fault.location ? fault.location->file + ":" +
                                                 std::to_string(fault.location->line) + ":" +
                                                 std::to_string(fault.location->column)
                                           : "an unknown location";
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", name.data(), where.c_str(),
               fault.payload ? fault.payload->c_str() : "(no message)");
  std::fflush(stderr);
}

FaultHook take_fault_hook() {
  const FaultHook* taken = g_hook.exchange(nullptr, std::memory_order_acq_rel);
  FaultHook result = taken ? *taken : FaultHook(default_fault_hook);
  park(taken);
  return result;
}

void set_fault_hook(FaultHook hook) {
  park(g_hook.exchange(new FaultHook(std::move(hook)), std::memory_order_acq_rel));
}

SignalFaultHook take_signal_fault_hook() {
  const SignalFaultHook taken = g_signal_hook.exchange(nullptr, std::memory_order_acq_rel);
  return taken != nullptr ? taken : default_signal_fault_hook;
}

void set_signal_fault_hook(SignalFaultHook hook) {
  g_signal_hook.store(hook, std::memory_order_release);
}

void install_fault_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    // Room for the handlers to run after a stack overflow on this thread.
    setup_thread();
    fault_detail::install_fatal_fault_handlers();
  });
}

}  // namespace voxhaven
