#include "base/panic.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/signal_safe_text.h"
#include "base/thread_setup.h"

namespace voxhaven {

namespace {

// The installed hook; null means the default. Replaced hooks are parked, never
// freed, because another thread may still be running one of them.
std::atomic<const FaultHook*> g_hook{nullptr};

// The installed signal hook; null means the default.
std::atomic<SignalFaultHook> g_signal_hook{nullptr};

void park(const FaultHook* hook) {
  if (hook == nullptr) return;
  static std::mutex mutex;
  static std::vector<std::unique_ptr<const FaultHook>> parked;
  std::lock_guard lock(mutex);
  parked.emplace_back(hook);
}

// Set while this thread runs the hook, and for good once a fault that ends the
// process has been reported, so the terminate and signal paths that follow do
// not report the same fault again. Initial-exec TLS, so that the signal handler
// reads it with a plain memory access.
[[gnu::tls_model("initial-exec")]] thread_local bool t_in_fault = false;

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

const char* signal_message(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGABRT: return "fatal signal SIGABRT";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    default: return "fatal signal SIGILL";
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
    if (!is_panic(error))
      run_hook(FaultInfo{.payload = exception_text(error), .location = std::nullopt});
    t_in_fault = true;
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// --- The fatal-signal path: only async-signal-safe calls below (see SignalFaultHook).

// The thread (kernel id) that is running the signal hook; 0 when none is.
std::atomic<pid_t> g_reporting_thread{0};

constexpr unsigned kReportDeadlineSeconds = 10;
constexpr int kWaitForReportMillis = 5000;

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void restore_previous_action(int sig) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
  }
}

void set_default_action(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
}

void unblock(int sig) {
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// A fault inside the handler itself: end the process now, by the signal's default
// action, whatever the handlers before ours were.
[[noreturn]] void die_now(int sig) {
  set_default_action(sig);
  unblock(sig);
  raise(sig);
  _exit(128 + sig);
}

void run_signal_hook(int sig) {
  // If the report blocks (a full pipe on standard output, a hung file system), the
  // alarm's default action ends the process.
  set_default_action(SIGALRM);
  unblock(SIGALRM);
  alarm(kReportDeadlineSeconds);
  const SignalFaultHook hook = g_signal_hook.load(std::memory_order_acquire);
  (hook != nullptr ? hook : default_signal_fault_hook)(SignalFault{sig, signal_message(sig)});
  alarm(0);
}

void on_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const pid_t self = current_thread_id();
  pid_t reporting = 0;
  if (g_reporting_thread.compare_exchange_strong(reporting, self)) {
    // A fault already reported through the fault hook (terminate, then abort) is not
    // reported twice.
    if (!t_in_fault) run_signal_hook(sig);
    t_in_fault = true;
    g_reporting_thread.store(0);
  } else if (reporting == self) {
    die_now(sig);
  } else {
    // Another thread is writing its report: let it finish before this fault ends
    // the process.
    const timespec millisecond{0, 1'000'000};
    for (int waited = 0; waited < kWaitForReportMillis && g_reporting_thread.load() != 0;
         ++waited) {
      nanosleep(&millisecond, nullptr);
    }
  }
  restore_previous_action(sig);
  // A sent signal is sent again for the previous handler; a hardware fault repeats
  // by itself when the faulting instruction runs again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
  errno = saved_errno;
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

void default_signal_fault_hook(const SignalFault& fault) noexcept {
  char name[17] = {};
  if (prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
  signal_safe::FixedText<256> text;
  text.append("thread '").append(name).append("' panicked at an unknown location:\n");
  text.append(fault.message).append('\n');
  signal_safe::write_all(STDERR_FILENO, text.view());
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
    setup_thread();
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      // While a thread reports, the other fatal signals stay blocked on it: a fault
      // there ends the process through the kernel, and abort() (which unblocks its
      // own signal) comes back in and ends it through die_now.
      sigemptyset(&action.sa_mask);
      for (const int blocked : kFatalSignals) sigaddset(&action.sa_mask, blocked);
      sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
  });
}

}  // namespace voxhaven
