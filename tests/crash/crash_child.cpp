// A program that faults on a second thread, for the crash hook tests.
// Usage: crash_child panic|exception|signal [version]
// Every call of the previous fault hook and of the previous SIGSEGV handler is
// appended to the file named by CRASH_MARKER.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/crash_report.h"
#include "base/logging.h"
#include "base/panic.h"

namespace {

void mark(std::string_view line) {
  const int fd = ::open(std::getenv("CRASH_MARKER"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void previous_segv_handler(int) {
  mark("previous signal handler\n");
  _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  voxhaven::logging::setup({.colour = false, .filter = voxhaven::logging::Filter::info()});
  if (argc > 2) voxhaven::crash_report::set_app_version(argv[2]);

  voxhaven::set_fault_hook([](const voxhaven::FaultInfo& fault) {
    mark("previous hook: " + fault.payload.value_or("(none)") + "\n");
  });
  struct sigaction previous {};
  previous.sa_handler = previous_segv_handler;
  sigaction(SIGSEGV, &previous, nullptr);

  voxhaven::crash_report::install_crash_hook();

  std::thread worker([&] {
    if (mode == "panic") voxhaven::panic("device gone, Bearer abc123");
    if (mode == "exception") throw std::runtime_error("disk on fire");
    if (mode == "signal") raise(SIGSEGV);
  });
  worker.join();
  return 0;
}
