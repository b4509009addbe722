#include "settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "os_error.h"
#include "paths.h"
#include "records_json.h"

namespace voxhaven {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> write_error(int errnum) {
  return std::unexpected("Write config: " + os_error_text(errnum));
}

// Closes the descriptor and removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes now, so that an error of the final close is reported.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void mark_renamed() { renamed_ = true; }

 private:
  fs::path path_;
  int fd_;
  bool renamed_ = false;
};

// A new file beside the settings file, named after this process and a counter so
// that two saves never share one.
std::expected<int, int> create_temp(const fs::path& path, fs::path& temp_path) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_path = path;
    temp_path += "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The rename would replace a file that cannot be opened for writing (read-only, or a
// folder in its place); such a file is reported as a write failure instead.
int check_replaceable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == ENOENT ? 0 : errno;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already succeeded
  ::close(fd);
}

std::expected<std::string, int> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<fs::path, std::string> config_path() {
  const auto folder = paths::data_dir();
  if (!folder) return std::unexpected("Could not resolve config directory");
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return std::unexpected("Create config dir: " + os_error_text(error.value()));
  return *folder / "config.json";
}

AppConfig load_config() {
  const auto path = config_path();
  if (!path) return AppConfig{};
  const auto text = read_file(*path);
  if (!text) return AppConfig{};
  auto config = app_config_from_text(*text);
  return config ? *std::move(config) : AppConfig{};
}

std::expected<void, std::string> save_config(const AppConfig& config) {
  const auto path = config_path();
  if (!path) return std::unexpected(path.error());
  const std::string text = to_pretty_json(config);

  if (const int error = check_replaceable(*path)) return write_error(error);
  fs::path temp_path;
  const auto fd = create_temp(*path, temp_path);
  if (!fd) return write_error(fd.error());
  TempFile temp(temp_path, *fd);
  if (const int error = write_all(temp.fd(), text)) return write_error(error);
  if (::fsync(temp.fd()) != 0) return write_error(errno);
  if (temp.close() != 0) return write_error(errno);
  if (::rename(temp.path().c_str(), path->c_str()) != 0) return write_error(errno);
  temp.mark_renamed();
  sync_folder(path->parent_path());
  return {};
}

}  // namespace voxhaven
