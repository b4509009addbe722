// Processes on Windows: CreateProcessW with a command line that the C runtime's
// argument parsing (CommandLineToArgvW) splits back into exactly the given arguments.

#include "shell/process.h"

#include <windows.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/os_error.h"
#include "base/wide_text_windows.h"
#include "platform/windows/command_line.h"

namespace voxhaven::process {

namespace {

std::expected<void, std::string> create_process(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The child shares this program's standard streams.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  // Not waited for: the handles go at once.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  return create_process(platform::win::command_line(program, args));
}

std::string restart_self() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  auto started = create_process(GetCommandLineW());
  if (!started) return "restart: " + started.error();
  std::exit(0);
}

}  // namespace voxhaven::process
