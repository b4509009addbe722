// fork/exec without a shell. The child is double-forked so that it is never left
// as a zombie of ours, and an exec failure comes back through a close-on-exec pipe.

#include "shell/process.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/os_error.h"

namespace voxhaven::process {
namespace {

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Where the running program was started from. The kernel marks a path whose file has
// since been replaced or removed with " (deleted)".
std::string executable_path() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(words);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return std::unexpected(os_error_text(e));
  }
  if (child == 0) {
    close(report[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execvp(argv[0], argv.data());
      int e = errno;
      ssize_t ignored = write(report[1], &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error))
    return std::unexpected(os_error_text(exec_error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("could not start " + program);
  return {};
}

std::string restart_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    words.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (words.empty()) return "restart: cannot read the program's arguments";
  std::vector<char*> argv = argv_of(words);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  // The program's path, not /proc/self/exe: after an update the running file has been
  // replaced, and the restart must start the new one that now sits at that path.
  std::string path = executable_path();
  if (!path.empty()) execv(path.c_str(), argv.data());
  execv("/proc/self/exe", argv.data());
  return "restart: " + os_error_text(errno);
}

}  // namespace voxhaven::process
