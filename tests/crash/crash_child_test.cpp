#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/scoped_env.h"

namespace {

using voxhaven::test::read_file;
using voxhaven::test::TempDir;

struct Outcome {
  int status = 0;
  std::string marker;
  std::string output;
  std::vector<std::filesystem::path> reports;
};

// Runs the child with its data folder and marker file inside `home`.
Outcome run_child(const TempDir& home, std::vector<std::string> args) {
  const auto marker = home.path() / "marker";
  const auto output = home.path() / "stdout";
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.path().string(), "CRASH_MARKER=" + marker.string(),
                                  "QUELLORA_CRASH_UPLOAD=true", "QUELLORA_CRASH_ENDPOINT=https://example.invalid/r"};
  for (const char* keep : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  args.insert(args.begin(), CRASH_CHILD);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    freopen(output.c_str(), "w", stdout);
    execve(CRASH_CHILD, argv.data(), envp.data());
    _exit(127);
  }
  Outcome outcome;
  waitpid(pid, &outcome.status, 0);
  outcome.marker = read_file(marker);
  outcome.output = read_file(output);
  const auto folder = home.path() / "quellora-voxhaven" / "crash-reports";
  if (std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) outcome.reports.push_back(entry.path());
  }
  return outcome;
}

nlohmann::json only_report(const Outcome& outcome) {
  EXPECT_EQ(outcome.reports.size(), 1U);
  if (outcome.reports.empty()) return {};
  return nlohmann::json::parse(read_file(outcome.reports.front()));
}

TEST(CrashChild, PanicOnASecondThreadIsReportedOnceThenEndsTheProcess) {
  TempDir home;
  const auto outcome = run_child(home, {"panic", "0.1.3"});
  ASSERT_TRUE(WIFSIGNALED(outcome.status));
  EXPECT_EQ(WTERMSIG(outcome.status), SIGABRT);
  EXPECT_EQ(outcome.marker, "previous hook: device gone, Bearer abc123\n");
  const auto report = only_report(outcome);
  EXPECT_EQ(report["app_version"], "0.1.3");
  const std::string message = report["message"];
  EXPECT_TRUE(message.starts_with("device gone, Bearer [redacted] @ ")) << message;
  EXPECT_TRUE(message.find("crash_child.cpp:") != std::string::npos) << message;
  EXPECT_NE(outcome.output.find("ERROR quellora_voxhaven::crash_report: Crash report written to " +
                                outcome.reports.front().string() + "\n"),
            std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("INFO quellora_voxhaven::crash_report: Crash upload stub: would POST "),
            std::string::npos)
      << outcome.output;
}

TEST(CrashChild, UncaughtExceptionIsReportedWithItsText) {
  TempDir home;
  const auto outcome = run_child(home, {"exception"});
  ASSERT_TRUE(WIFSIGNALED(outcome.status));
  EXPECT_EQ(WTERMSIG(outcome.status), SIGABRT);
  EXPECT_EQ(outcome.marker, "previous hook: disk on fire\n");
  const auto report = only_report(outcome);
  EXPECT_EQ(report["message"], "disk on fire @ unknown");
  EXPECT_EQ(report["app_version"], "unknown");
}

TEST(CrashChild, FatalSignalIsReportedThenReachesThePreviousHandler) {
  TempDir home;
  const auto outcome = run_child(home, {"signal", "0.1.3"});
  ASSERT_TRUE(WIFEXITED(outcome.status));
  EXPECT_EQ(WEXITSTATUS(outcome.status), 3);
  EXPECT_EQ(outcome.marker, "previous hook: fatal signal SIGSEGV\nprevious signal handler\n");
  EXPECT_EQ(only_report(outcome)["message"], "fatal signal SIGSEGV @ unknown");
}

}  // namespace
