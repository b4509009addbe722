#include "base/panic.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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
// process has been reported, so the terminate and signal paths that follow do
// not report the same fault again.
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

constexpr std::array kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, kFatalSignals.size()> g_previous_actions{};
std::terminate_handler g_previous_terminate = nullptr;

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "SIGILL";
  }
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
    if (!is_panic(error)) run_hook(FaultInfo{.payload = exception_text(error), .location = std::nullopt});
    t_in_fault = true;
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Best effort: the hook allocates and writes a file, which is not async-signal-safe,
// but the process is going down anyway and the report is worth the risk.
void on_signal(int sig, siginfo_t* info, void*) {
  if (!t_in_fault) {
    run_hook(FaultInfo{.payload = "fatal signal " + std::string(signal_name(sig)), .location = std::nullopt});
  }
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
  }
  // A sent signal is sent again for the previous handler; a hardware fault repeats
  // by itself when the faulting instruction runs again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void install_alternate_stack() {
  // Lets the handler run after a stack overflow on the installing thread.
  static std::array<char, 64 * 1024> stack;
  stack_t alt{};
  alt.ss_sp = stack.data();
  alt.ss_size = stack.size();
  sigaltstack(&alt, nullptr);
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
    install_alternate_stack();
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
  });
}

}  // namespace voxhaven
