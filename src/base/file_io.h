#pragma once
// Small file operations on descriptors, with errors as errno values, shared by the
// settings file, the autostart entry and the crash reports.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace voxhaven::file_io {

// Writes all of `text`, retrying after signals. Returns 0 or the errno.
int write_all(int fd, std::string_view text);

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Replaces `target` with a file holding `text`: a temporary file in the same folder is
// written, flushed to disk and renamed over it, so a crash leaves either the old file
// or the whole new one, never a torn one. Returns 0 or the errno.
int replace_file(const std::filesystem::path& target, std::string_view text, mode_t mode);

}  // namespace voxhaven::file_io
