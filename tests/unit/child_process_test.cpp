// Programs the program starts inherit standard input, output and error and nothing
// else: a descriptor some library opened without close-on-exec must not reach
// xdg-open or pactl.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/cable_setup_pulse.h"
#include "shell/process.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A descriptor left open across exec, for as long as the test runs.
class LeakyDescriptor {
 public:
  LeakyDescriptor() : fd_(::open("/dev/null", O_RDONLY)) {}
  ~LeakyDescriptor() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::set<std::string> descriptors_of(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    names.insert(entry.path().filename().string());
  return names;
}

// The process whose command line is exactly `words`, joined by NULs.
pid_t find_process(const std::string& command_line) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (seen == command_line) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

TEST(ChildProcess, PactlsRunnerPassesOnlyTheStandardDescriptors) {
  LeakyDescriptor leaky;
  ASSERT_GE(leaky.fd(), 3);
  // ls lists its own descriptors: the three standard ones and the folder it reads.
  const auto listed = platform::PulseCableSetup::run_program({"/bin/ls", "/proc/self/fd"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, "0\n1\n2\n3\n");
}

TEST(ChildProcess, DetachedProgramGetsOnlyTheStandardDescriptors) {
  LeakyDescriptor leaky;
  ASSERT_GE(leaky.fd(), 3);
  const std::string seconds = "30." + std::to_string(::getpid());  // unique to this run
  ASSERT_TRUE(process::spawn_detached("sleep", {seconds}));
  const std::string command_line = std::string("sleep") + '\0' + seconds + '\0';
  pid_t child = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((child = find_process(command_line)) < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(child, 0) << "the program did not start";
  // The child's loader opens its libraries for a moment after exec; an inherited
  // descriptor stays for good.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> seen;
  while ((seen = descriptors_of(child)) != standard && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen, standard);
  ::kill(child, SIGKILL);
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  const auto started = process::spawn_detached("no-such-program-anywhere", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace voxhaven
