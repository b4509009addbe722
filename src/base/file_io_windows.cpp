// The Windows counterpart of file_io.cpp: error codes are GetLastError() values, so
// their texts are the system's own ("Access is denied. (os error 5)").

#include "base/file_io.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace voxhaven::file_io {

namespace {

namespace fs = std::filesystem;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The error code of a failed close, or 0.
  int close() {
    if (!valid()) return 0;
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 0 : static_cast<int>(GetLastError());
  }

 private:
  HANDLE handle_;
};

int last_error() { return static_cast<int>(GetLastError()); }

int write_handle(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = text.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return last_error();
    text.remove_prefix(written);
  }
  return 0;
}

// A new file beside `target`, named after this process and a counter so that two
// writers never share one.
HANDLE create_temp(const fs::path& target, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = target.parent_path() / (L"." + target.filename().wstring() + L"." +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(counter.fetch_add(1)) + L".tmp");
    HANDLE handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const unsigned chunk = text.size() > 0x40000000 ? 0x40000000u : static_cast<unsigned>(text.size());
    const int written = ::_write(fd, text.data(), chunk);
    if (written < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::expected<std::string, int> read_file(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return std::unexpected(last_error());
    if (got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

int replace_file(const fs::path& target, std::string_view text, mode_t) {
  fs::path temp;
  Handle file(create_temp(target, temp));
  if (!file.valid()) return last_error();
  int error = write_handle(file.get(), text);
  if (error == 0 && !FlushFileBuffers(file.get())) error = last_error();
  if (const int closed = file.close(); error == 0) error = closed;
  if (error == 0 &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = last_error();
  if (error != 0) DeleteFileW(temp.c_str());
  return error;
}

int open_for_writing(const fs::path& path, mode_t) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int check_writable(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) return 0;
  const int error = last_error();
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

}  // namespace voxhaven::file_io
