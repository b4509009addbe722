// The Windows counterpart of thread_setup.cpp: threads are named; there are no
// alternate signal stacks (a stack overflow reaches the unhandled-exception filter,
// which runs in the guaranteed stack that install_fault_handlers reserves).

#include "base/thread_setup.h"

#include <windows.h>
#include <pthread.h>

#include <cstring>

namespace voxhaven {

void setup_thread(const char* name) noexcept {
  if (name != nullptr && *name != '\0') {
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
  }
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
}

bool has_alternate_signal_stack() noexcept { return false; }

}  // namespace voxhaven
