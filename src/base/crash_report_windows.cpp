// The crash-report folder on Windows: created with its parents, as any folder of the
// user's (the roaming folder is the user's own already).

#include "base/crash_report.h"

#include <windows.h>

#include <string>

#include "base/wide_text_windows.h"

namespace voxhaven::crash_report {

bool make_report_folder(const char* folder) noexcept {
  try {
    const std::wstring path = wide::from_utf8(folder);
    if (path.empty()) return false;
    for (std::size_t i = 1; i < path.size(); ++i) {
      // Each parent in turn; one that exists (or a drive root) fails harmlessly.
      if (path[i] == L'\\' || path[i] == L'/') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace voxhaven::crash_report
