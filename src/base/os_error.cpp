#include "base/os_error.h"

#include <cstring>

namespace voxhaven {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns either `buffer` or a static string; never fails.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace voxhaven
