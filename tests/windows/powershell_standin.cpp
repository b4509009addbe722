// Stands in for powershell.exe in the process-launch tests: writes the arguments it
// was given, as the C runtime split them, to the file named by
// VOXHAVEN_STANDIN_RECORD (UTF-8, each argument followed by a NUL byte).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "base/wide_text_windows.h"

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  const wchar_t* record = _wgetenv(L"VOXHAVEN_STANDIN_RECORD");
  if (args == nullptr || record == nullptr) return 2;
  std::string text;
  for (int i = 1; i < count; ++i) {
    text += voxhaven::wide::to_utf8(args[i]);
    text.push_back('\0');
  }
  const std::wstring partial = std::wstring(record) + L".part";
  FILE* out = _wfopen(partial.c_str(), L"wb");
  if (out == nullptr) return 3;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  // Appears whole or not at all.
  return MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
