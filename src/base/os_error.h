#pragma once
// Error texts built from a system error code.

#include <string>

namespace voxhaven {

// The system's message for `errnum` followed by " (os error {errnum})",
// e.g. "Permission denied (os error 13)".
std::string os_error_text(int errnum);

}  // namespace voxhaven
