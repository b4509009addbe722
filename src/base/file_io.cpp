/*
 * Reads whole files, replaces files atomically and answers simple questions about paths, all with
 * POSIX calls. A replacement goes into an exclusively created temporary beside its target, is
 * flushed to disk, and only then renamed over it. Each temporary's name carries the writer's
 * process id, and a mutex-guarded set lists those this process still has in use. The sweep that
 * starts each replacement combines both to tell leftovers from live writes. Failures come back as
 * errno values, or as a readable reason from the size-limited read.
 */
#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include "base/os_error.h"
#include "base/signal_safe_text.h"

namespace voxhaven::file_io {

namespace {

namespace fs = std::filesystem;

// The temporaries that this process is writing right now, by full path.
std::mutex g_in_flight_mutex;
std::set<std::string> g_in_flight;

void set_in_flight(const fs::path& temp, bool writing) {
  std::lock_guard lock(g_in_flight_mutex);
  if (writing) {
    g_in_flight.insert(temp.string());
  } else {
    g_in_flight.erase(temp.string());
  }
}

bool is_in_flight(const fs::path& temp) {
  std::lock_guard lock(g_in_flight_mutex);
  return g_in_flight.contains(temp.string());
}

// The closing dot keeps targets with a common beginning apart: the prefix for "a" is ".a.", which
// ".ab.12-0.tmp" does not start with.
std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + "."; }

// The writer's process id when `name` is one of `target`'s temporaries.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const auto dash = name.find('-');
  // Both numbers need at least one character: "4120-7" goes on, while "-7" and "4120-" are
  // refused.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  // from_chars stops at the first non-digit, so the end check refuses "12a-3", and the error check
  // refuses a number too big for pid_t. Zero must not get through, because kill() would take it as
  // the caller's whole process group.
  if (error != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  for (const char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return pid;
}

// Signal 0 delivers nothing and only checks the target. EPERM means the process is there but
// belongs to somebody else, so it counts as alive.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A new file beside `target`, named after this process and a counter so that two
// writers never share one.
int create_temp(const fs::path& target, mode_t mode, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = target.parent_path() / (temp_prefix(target) + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)) + ".tmp");
    // Listed before the file is created, so there is no moment when it is on disk but missing from
    // the set. A failed open takes the entry out again.
    set_in_flight(temp, true);
    // O_EXCL refuses a name that already exists, such as one left by an earlier process with the
    // same id. The loop then tries the next counter value.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Saved first, because the calls made by set_in_flight may change errno before the caller
    // reads it.
    const int error = errno;
    set_in_flight(temp, false);
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// reach the disk.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already succeeded
  ::close(fd);
}

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Leaves `missing` false, so the caller can tell a refusal worth reporting from a file that is
// simply absent.
std::unexpected<ReadError> refused(std::string reason) {
  return std::unexpected(ReadError{false, std::move(reason)});
}

}  // namespace

int write_all(int fd, std::string_view text) { return signal_safe::write_all(fd, text); }

// A failed read drops the text gathered so far: the caller gets the whole file or an error.
std::expected<std::string, int> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (error != 0) return std::unexpected(error);
  return text;
}

// The type is checked twice, by path before opening and on the descriptor after it, since the path
// may name something else by then.
std::expected<std::string, ReadError> read_regular_file(const fs::path& path,
                                                        std::size_t max_bytes) {
  const auto too_large = [&] {
    return refused("larger than " + std::to_string(max_bytes) + " bytes");
  };
  const auto not_regular = [](mode_t mode) {
    return refused("not a regular file (" + kind_of(mode) + ")");
  };
  // Looked at before it is opened: opening a device can have effects of its own.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::unexpected(ReadError{true, os_error_text(ENOENT)});
    return refused(os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();

  // O_NONBLOCK: should the path have become a pipe since, opening it does not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(ReadError{true, os_error_text(ENOENT)});
    return refused(os_error_text(errno));
  }
  std::string text;
  int error = 0;
  bool over = false;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_regular(info.st_mode);
  } else {
    // The file may grow while it is read: one byte past the limit is enough to know.
    text.resize(max_bytes + 1);
    std::size_t got = 0;
    // With a limit of 10 the buffer holds 11 bytes. A 10-byte file stops at got = 10 when read
    // returns 0; one that has grown to 12 fills all 11, and 11 > 10 marks it as too large.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    over = got > max_bytes;
    text.resize(got);
  }
  ::close(fd);
  if (error != 0) return refused(os_error_text(error));
  if (over) return too_large();
  return text;
}

int remove_stale_temporaries(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::string prefix = temp_prefix(target);
  const pid_t self = ::getpid();
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const auto owner = temporary_owner(entry->d_name, prefix);
    if (!owner) continue;
    const fs::path temp = folder / entry->d_name;
    // This process is plainly running, so its own files are judged by the in-flight set and the
    // others by their process. If an unrelated process has taken over a dead writer's id, the file
    // stays until a sweep after that process ends.
    const bool stale = *owner == self ? !is_in_flight(temp) : !process_exists(*owner);
    if (stale && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// The result has the permissions of `mode` less the umask, not those of the file it replaces. If
// `target` is a symbolic link, the rename replaces the link and not the file it points to.
int replace_file(const fs::path& target, std::string_view text, mode_t mode) {
  remove_stale_temporaries(target);
  fs::path temp;
  const int fd = create_temp(target, mode, temp);
  if (fd < 0) return errno;
  int error = write_all(fd, text);
  // Must come before the rename; otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The close runs whatever happened before, but its error counts only when nothing failed
  // earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  set_in_flight(temp, false);
  if (error != 0) return error;
  sync_folder(target.parent_path());
  return 0;
}

int open_for_writing(const fs::path& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

int create_new(const fs::path& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

// Opens without O_CREAT or O_TRUNC, so the check neither creates the file nor changes its
// contents.
int check_writable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == ENOENT ? 0 : errno;
}

int create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec ? ec.value() : 0;
}

std::optional<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace voxhaven::file_io
