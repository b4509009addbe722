#pragma once
// Small file operations on descriptors, with errors as system error codes (errno
// values; GetLastError() codes on Windows, file_io_windows.cpp), shared by the
// settings file, the autostart entry and the crash reports.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voxhaven::file_io {

// Writes all of `text`, retrying after signals. Returns 0 or the errno.
int write_all(int fd, std::string_view text);

// The whole file, or the errno of the failure. Unbounded: for files the program wrote
// itself; anything a user can swap goes through read_regular_file.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Why read_regular_file gave nothing.
struct ReadError {
  bool missing = false;  // no file there: not worth a word
  std::string reason;    // e.g. "not a regular file (character device)"
};

// The whole file, when the path (after symbolic links) names a regular file of at
// most `max_bytes`. Anything else (a device, a pipe, a folder, a larger file) is
// refused without reading it, and never waits for a writer.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// Replaces `target` with a file holding `text`: a temporary file in the same folder is
// written, flushed to disk and renamed over it, so a crash leaves either the old file
// or the whole new one, never a torn one. Stale temporaries of `target` are removed
// first. Returns 0 or the errno.
int replace_file(const std::filesystem::path& target, std::string_view text, mode_t mode);

// The temporary files that replace_file uses for `target` are named
// ".{name}.{pid}-{n}.tmp". Removes those left behind by writers that were killed:
// every one whose process is gone, and those of this process that no write of it is
// using (after an exec in place the process id stays). Returns how many were removed.
int remove_stale_temporaries(const std::filesystem::path& target);

// Creates or empties `path` and opens it for writing (not inherited by children);
// the descriptor, or -1.
int open_for_writing(const std::filesystem::path& path, mode_t mode);

// Creates `path`, which must not exist yet, and opens it for writing (not inherited by
// children); the descriptor, or -1 with errno set (EEXIST when something has the name).
int create_new(const std::filesystem::path& path, mode_t mode);

// 0 when `path` is absent or can be opened for writing, else the error code.
int check_writable(const std::filesystem::path& path);

// Creates the folder and any missing parents; an existing folder is fine. Returns 0 or
// the error code (a file where a folder goes: on Windows ERROR_ALREADY_EXISTS).
int create_directories(const std::filesystem::path& path);

// The final absolute path of an existing file or folder, with links and "." and ".."
// resolved, or nothing. On Windows it is the system's final path of the file, which
// keeps the extended-length prefix ("\\?\C:\...").
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);

}  // namespace voxhaven::file_io
