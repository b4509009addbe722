// The Windows counterpart of file_io.cpp: error codes are GetLastError() values, so
// their texts are the system's own ("Access is denied. (os error 5)").

#include "base/file_io.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include "base/os_error.h"

namespace voxhaven::file_io {

namespace {

namespace fs = std::filesystem;

// Sole owner of a file handle, not copyable so that it is closed once. Its empty value is
// INVALID_HANDLE_VALUE, as CreateFileW returns on failure; calls that fail with null, such as
// OpenProcess, do not fit it.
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
    // Marks the handle as closed, so a second close(), such as the destructor's after replace_file
    // has closed it early, does nothing and returns 0.
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 0 : static_cast<int>(GetLastError());
  }

 private:
  HANDLE handle_;
};

// Call it straight after the failing function, since a later system call may overwrite the
// thread's error code.
int last_error() { return static_cast<int>(GetLastError()); }

// WriteFile takes a 32-bit count, so long text goes out in pieces of at most 1 GiB: 2.5 GiB takes
// writes of 1, 1 and 0.5 GiB. Each round drops what was really written, which also covers a short
// write.
int write_handle(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = text.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return last_error();
    text.remove_prefix(written);
  }
  return 0;
}

std::unexpected<ReadError> refused(std::string reason) {
  return std::unexpected(ReadError{false, std::move(reason)});
}

// Temporaries this process is writing right now; the stale sweep leaves them alone.
std::mutex g_in_flight_mutex;
std::set<fs::path> g_in_flight;

void set_in_flight(const fs::path& temp, bool writing) {
  std::lock_guard lock(g_in_flight_mutex);
  if (writing)
    g_in_flight.insert(temp);
  else
    g_in_flight.erase(temp);
}
bool is_in_flight(const fs::path& temp) {
  std::lock_guard lock(g_in_flight_mutex);
  return g_in_flight.count(temp) != 0;
}

// ".{name}.{pid}-{n}.tmp" -> pid, for the temporaries of one target.
std::optional<DWORD> temporary_owner(const std::wstring& name, const std::wstring& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(L".tmp")) return std::nullopt;
  // For the target "a.json" the prefix is ".a.json.", so ".a.json.512-3.tmp" leaves "512-3" here.
  const std::wstring middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const auto dash = middle.find(L'-');
  if (dash == 0 || dash == std::wstring::npos) return std::nullopt;
  DWORD pid = 0;
  // Builds the number digit by digit: "512" gives 5, then 51, then 512. Any other character means
  // that the name is not one of ours.
  for (wchar_t c : middle.substr(0, dash)) {
    if (c < L'0' || c > L'9') return std::nullopt;
    pid = pid * 10 + static_cast<DWORD>(c - L'0');
  }
  for (wchar_t c : middle.substr(dash + 1))
    if (c < L'0' || c > L'9') return std::nullopt;
  return pid;
}

bool process_exists(DWORD pid) {
  // Failure gives null here, so the handle is closed by hand and not through Handle.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's, alive
  DWORD code = 0;
  // A process that has ended can still be opened while somebody holds a handle to it, so a
  // successful open is no proof of life; the exit code decides.
  const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

// A new file beside `target`, named after this process and a counter so that two
// writers never share one.
HANDLE create_temp(const fs::path& target, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = target.parent_path() /
           (L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(counter.fetch_add(1)) + L".tmp");
    // CREATE_NEW fails when the name is taken. Share mode 0 keeps everyone else from opening or
    // deleting the file until this handle is closed.
    HANDLE handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) set_in_flight(temp, true);
    // Only a name clash is worth another number. Success and every other failure return at once,
    // and a failed attempt makes no call in between that could disturb the error code.
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return handle;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// _write returns an int, with a negative value for failure. The 1 GiB cap keeps each count within
// the range of that int.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const unsigned chunk =
        text.size() > 0x40000000 ? 0x40000000u : static_cast<unsigned>(text.size());
    const int written = ::_write(fd, text.data(), chunk);
    if (written < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::expected<std::string, int> read_file(const fs::path& path) {
  // All three share flags let the file be read while others have it open for writing, and let them
  // rename or delete it meanwhile.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_error());
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return std::unexpected(last_error());
    // A successful read of 0 bytes is how ReadFile reports the end of a file.
    if (got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

std::expected<std::string, ReadError> read_regular_file(const fs::path& path,
                                                        std::size_t max_bytes) {
  // Looked at before it is opened: opening a device can have effects of its own.
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
    const DWORD error = GetLastError();
    // A missing file and a missing folder on the way to it both count as absent; other errors are
    // reported as refusals.
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return std::unexpected(ReadError{missing, os_error_text(static_cast<int>(error))});
  }
  // CreateFileW without FILE_FLAG_BACKUP_SEMANTICS would refuse a folder with a plain access
  // error, so it is caught here to give a clearer reason.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return refused("not a regular file (folder)");
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    return std::unexpected(
        ReadError{error == ERROR_FILE_NOT_FOUND, os_error_text(static_cast<int>(error))});
  }
  // Asks the opened handle and not the path, so a pipe or a character device is turned away before
  // anything is read from it.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return refused("not a regular file (device)");
  LARGE_INTEGER size{};
  // If the size cannot be had, reading goes on, because the loop below enforces the limit by
  // itself. This check only saves reading a file that is known to be too large.
  if (GetFileSizeEx(file.get(), &size) && static_cast<std::uint64_t>(size.QuadPart) > max_bytes)
    return refused("larger than " + std::to_string(max_bytes) + " bytes");
  // The file may grow while it is read: one byte past the limit is enough to know.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    // Asks for at most 1 MiB at a time, which fits a DWORD. With a limit of 2 MiB and a file of
    // just that size, two full reads are followed by a request for the one spare byte, which
    // returns 0 and ends the loop.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - got, 1 << 20));
    if (!ReadFile(file.get(), text.data() + got, want, &n, nullptr))
      return refused(os_error_text(last_error()));
    if (n == 0) break;
    got += n;
  }
  if (got > max_bytes) return refused("larger than " + std::to_string(max_bytes) + " bytes");
  text.resize(got);
  return text;
}

int remove_stale_temporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::wstring prefix = L"." + target.filename().wstring() + L".";
  const DWORD self = GetCurrentProcessId();
  int removed = 0;
  std::error_code ec;
  // With `ec` given, a folder that cannot be opened yields an empty range, so the function returns
  // 0.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto owner = temporary_owner(entry.path().filename().wstring(), prefix);
    if (!owner) continue;
    const bool stale = *owner == self ? !is_in_flight(entry.path()) : !process_exists(*owner);
    // A file that cannot be deleted, for example because it is still open elsewhere, is left in
    // place and not counted.
    if (stale && DeleteFileW(entry.path().c_str())) ++removed;
  }
  return removed;
}

// The mode is ignored here: the new file gets the default security of its folder, whatever the
// caller passes.
int replace_file(const fs::path& target, std::string_view text, mode_t) {
  remove_stale_temporaries(target);
  fs::path temp;
  Handle file(create_temp(target, temp));
  if (!file.valid()) return last_error();
  int error = write_handle(file.get(), text);
  if (error == 0 && !FlushFileBuffers(file.get())) error = last_error();
  // Has to happen before the move, because the handle shares nothing and would block the rename.
  // The close runs even after a failed write, but its code counts only when there is no earlier
  // error.
  if (const int closed = file.close(); error == 0) error = closed;
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever the target exists.
  // MOVEFILE_WRITE_THROUGH waits until the move is on disk, so no separate step for the folder
  // follows.
  if (error == 0 && !MoveFileExW(temp.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = last_error();
  if (error != 0) DeleteFileW(temp.c_str());
  set_in_flight(temp, false);
  return error;
}

int open_for_writing(const fs::path& path, mode_t) {
  // _O_BINARY keeps the C runtime from turning each "\n" into "\r\n" in what is written through
  // this descriptor.
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

int create_new(const fs::path& path, mode_t) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

// OPEN_EXISTING neither creates nor empties the file, so the check leaves the contents alone.
int check_writable(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) return 0;
  const int error = last_error();
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

namespace {

bool is_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// CreateDirectoryW folder by folder, so that a failure keeps its own error code (the
// C++ library's version reports C runtime errno values instead).
int create_directories(const fs::path& path) {
  // Tries the last folder first, so one call is enough when its parent exists. For a\b\c with only
  // a present, c fails with ERROR_PATH_NOT_FOUND, the recursion makes b, and then c is tried
  // again.
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  int error = last_error();
  if (error == ERROR_PATH_NOT_FOUND) {
    const fs::path parent = path.parent_path();
    // Ends the recursion: a relative path runs out of parents, and a root is its own parent.
    if (parent.empty() || parent == path) return error;
    if (const int parent_error = file_io::create_directories(parent)) return parent_error;
    if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
    error = last_error();
  }
  // Something is there already: fine when it is a folder (a drive's root, or one made
  // by someone else meanwhile), the failure otherwise.
  if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && is_folder(path)) return 0;
  return error;
}

std::optional<fs::path> canonical(const fs::path& path) {
  // No access rights are needed to ask for a name, so 0 also works on files that may not be read.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened.
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  // A path of 300 characters does not fit the first buffer of 260: the call returns 301, the
  // buffer grows to that, and the second call returns 300, which is then the final length. The
  // third try is for a path that became longer in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The length without the terminator when it fits, else the size needed with it.
    const DWORD length = GetFinalPathNameByHandleW(
        file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(std::move(buffer));
    }
    buffer.resize(length);
  }
  return std::nullopt;
}

}  // namespace voxhaven::file_io
