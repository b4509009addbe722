// A program that faults the way it is told, with the crash hook installed as the
// program installs it: "panic", "throw" (uncaught exception), "access" (access
// violation on a thread of its own), "abort".
#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/crash_report.h"
#include "base/panic.h"

int main(int argc, char** argv) {
  // No crash dialog or debugger from the system: the report is what is tested.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  voxhaven::crash_report::set_app_version("0.1.3");
  voxhaven::crash_report::install_crash_hook();
  const std::string_view how = argc > 1 ? argv[1] : "";
  if (how == "panic") voxhaven::panic("engine fell over, Authorization: Bearer s3cr3t-token now");
  if (how == "throw") throw std::runtime_error("escaped exception");
  if (how == "access") {
    std::thread([] {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }).join();
  }
  if (how == "abort") std::abort();
  return 0;
}
