// The fatal signals' half of the fault mechanism (POSIX): SIGSEGV, SIGABRT, SIGBUS,
// SIGFPE and SIGILL go to the signal hook, then to the handlers that were in place
// before. Only async-signal-safe calls below (see SignalFaultHook).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "base/panic.h"
#include "base/panic_internal.h"
#include "base/signal_safe_text.h"

namespace voxhaven {

namespace {

using fault_detail::t_in_fault;

constexpr std::array kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, kFatalSignals.size()> g_previous_actions{};

const char* signal_message(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGABRT: return "fatal signal SIGABRT";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    default: return "fatal signal SIGILL";
  }
}

// The thread (kernel id) that is running the signal hook; 0 when none is.
std::atomic<pid_t> g_reporting_thread{0};
// The signal that thread is reporting, for the report's deadline.
std::atomic<int> g_reporting_signal{0};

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

// A fault inside the handler itself, or a report past its deadline: end the process
// now, by the signal's default action, whatever the handlers before ours were.
[[noreturn]] void die_now(int sig) {
  set_default_action(sig);
  unblock(sig);
  raise(sig);
  _exit(128 + sig);
}

// The report's deadline passed (a full pipe on standard output, a hung file system):
// the process ends by the signal it was reporting, not by the alarm.
void on_report_deadline(int) {
  const int sig = g_reporting_signal.load();
  die_now(sig != 0 ? sig : SIGALRM);
}

void run_signal_hook(int sig) {
  g_reporting_signal.store(sig);
  struct sigaction deadline {};
  deadline.sa_handler = on_report_deadline;
  deadline.sa_flags = SA_ONSTACK;
  sigfillset(&deadline.sa_mask);
  sigaction(SIGALRM, &deadline, nullptr);
  unblock(SIGALRM);
  alarm(kReportDeadlineSeconds);
  fault_detail::signal_hook()(SignalFault{sig, signal_message(sig)});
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

void default_signal_fault_hook(const SignalFault& fault) noexcept {
  char name[17] = {};
  if (prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
  signal_safe::FixedText<256> text;
  text.append("thread '").append(name).append("' panicked at an unknown location:\n");
  text.append(fault.message).append('\n');
  signal_safe::write_all(STDERR_FILENO, text.view());
}

namespace fault_detail {

void install_fatal_fault_handlers() {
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
}

}  // namespace fault_detail

}  // namespace voxhaven
