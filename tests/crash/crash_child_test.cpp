#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/sanitizers.h"
#include "support/scoped_env.h"

namespace {

using voxhaven::test::read_file;
using voxhaven::test::TempDir;
using namespace std::chrono_literals;

// A report takes milliseconds, one cut by the report's deadline 10 s; a child that has
// not ended by then hangs in its handler.
constexpr auto kHangAfter = 40s;

struct Outcome {
  bool hung = false;
  int status = 0;
  std::string marker;
  std::string output;
  std::vector<std::filesystem::path> reports;
};

// Runs the child with its data folder and marker file inside `home`.
Outcome run_child(const TempDir& home, std::vector<std::string> args) {
  const auto marker = home.path() / "marker";
  const auto output = home.path() / "stdout";
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.path().string(),
                                  "CRASH_MARKER=" + marker.string(), "QUELLORA_CRASH_UPLOAD=true",
                                  "QUELLORA_CRASH_ENDPOINT=https://example.invalid/r"};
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
    if (!freopen(output.c_str(), "w", stdout)) _exit(126);
    execve(CRASH_CHILD, argv.data(), envp.data());
    _exit(127);
  }
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + kHangAfter;
  while (waitpid(pid, &outcome.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &outcome.status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  outcome.marker = read_file(marker);
  outcome.output = read_file(output);
  const auto folder = home.path() / "quellora-voxhaven" / "crash-reports";
  if (std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      outcome.reports.push_back(entry.path());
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
  EXPECT_NE(
      outcome.output.find("INFO quellora_voxhaven::crash_report: Crash upload stub: would POST "),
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

// Fatal signals are reported from inside the signal handler, where the allocator's
// lock may be held by the faulting thread itself: a handler that allocated hung
// there for good.

struct SignalCase {
  const char* mode;
  const char* message;
  bool sanitizers_allow;  // the sanitizers' own allocator takes the double free
  const char* marker;     // what the previous hooks and handlers left
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.mode; }

class FatalSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FatalSignal, IsReportedWithoutHangingAndEndsTheProcess) {
  const SignalCase& c = GetParam();
#if SANITIZED_BUILD
  if (!c.sanitizers_allow) GTEST_SKIP() << "the sanitizer reports this fault itself";
#endif
  TempDir home;
  const auto outcome = run_child(home, {c.mode, "0.1.3"});
  ASSERT_FALSE(outcome.hung) << "the child hung in its fault handler";
  EXPECT_FALSE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
      << "the fault did not end the process";
  EXPECT_EQ(outcome.marker, c.marker);

  ASSERT_EQ(outcome.reports.size(), 1U) << outcome.output;
  const auto& path = outcome.reports.front();
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(crash-\d{8}T\d{6}Z\.json)")))
      << path;
  const std::string text = read_file(path);
  const auto report = nlohmann::json::parse(text);
  const std::string stamp = report["timestamp"];
  EXPECT_EQ(text, R"({"app_version":"0.1.3","arch":"x86_64","kind":"panic","message":")" +
                      std::string(c.message) + R"( @ unknown","os":"linux","timestamp":")" + stamp +
                      R"(","upload":"stub_disabled"})");
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U) << "the reports' folder is the user's only";

  EXPECT_TRUE(std::regex_search(
      outcome.output,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR quellora_voxhaven::crash_report: )"
                 R"(Crash report written to )" +
                 std::regex_replace(path.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 "\n")))
      << outcome.output;
  EXPECT_NE(
      outcome.output.find(" INFO quellora_voxhaven::crash_report: Crash upload stub: would POST " +
                          std::to_string(text.size()) + " bytes to https://example.invalid/r\n"),
      std::string::npos)
      << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    CrashChild, FatalSignal,
    ::testing::Values(
        SignalCase{"signal", "fatal signal SIGSEGV", true,
                   "previous signal hook: fatal signal SIGSEGV\nprevious signal handler\n"},
        SignalCase{"double-free", "fatal signal SIGABRT", false,
                   "previous signal hook: fatal signal SIGABRT\n"},
        SignalCase{"signal-in-malloc", "fatal signal SIGSEGV", true,
                   "previous signal hook: fatal signal SIGSEGV\nprevious signal handler\n"},
        // The signal path's log line comes from its own copy of the logger's name and
        // level: the logger itself is gone by then.
        SignalCase{"after-exit", "fatal signal SIGSEGV", true,
                   "previous signal hook: fatal signal SIGSEGV\nprevious signal handler\n"},
        // The previous handler has no stack left to run on: the kernel ends the process.
        SignalCase{"overflow", "fatal signal SIGSEGV", true,
                   "previous signal hook: fatal signal SIGSEGV\n"},
        // The second fault ends the process at once: the previous handler never runs.
        SignalCase{"fault-in-handler", "fatal signal SIGSEGV", true,
                   "previous signal hook: fatal signal SIGSEGV\n"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// A second thread that faults while the first reports waits for the report, then
// ends the process the usual way; it writes no report of its own.
TEST(CrashChild, TwoThreadsFaultingAtOnceLeaveOneReport) {
  for (int run = 0; run < 5; ++run) {
    TempDir home;
    const auto outcome = run_child(home, {"two-threads", "0.1.3"});
    ASSERT_FALSE(outcome.hung) << "run " << run;
    EXPECT_EQ(outcome.reports.size(), 1U) << "run " << run;
    EXPECT_TRUE(outcome.marker.starts_with(
        "previous signal hook: fatal signal SIGSEGV\nprevious signal handler\n"))
        << outcome.marker;
    EXPECT_EQ(outcome.marker.find("previous signal hook", 1), std::string::npos) << outcome.marker;
  }
}

// A report that blocks is cut off by its deadline, and the process still ends by the
// signal it was reporting: that is what the parent and a core dump must see.
TEST(CrashChild, BlockedReportEndsTheProcessByTheOriginalSignal) {
  TempDir home;
  const auto outcome = run_child(home, {"blocked-report", "0.1.3"});
  ASSERT_FALSE(outcome.hung) << "the report's deadline did not end the child";
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGSEGV) << strsignal(WTERMSIG(outcome.status));
  EXPECT_EQ(outcome.reports.size(), 1U);
}

// Reports of one second each keep their own file: the file names of the next seconds
// are taken beforehand, so both the panic's report and the signal's must step aside.
TEST(CrashChild, ReportsOfTheSameSecondGetFilesOfTheirOwn) {
  TempDir home;
  const auto folder = home.path() / "quellora-voxhaven" / "crash-reports";
  std::filesystem::create_directories(folder);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::filesystem::path> earlier;
  for (int s = 0; s < 20; ++s) {
    const auto time = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(s);
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    char name[64];
    std::strftime(name, sizeof name, "crash-%Y%m%dT%H%M%SZ.json", std::gmtime(&t));
    earlier.push_back(folder / name);
    std::ofstream(earlier.back()) << "earlier";
  }
  const auto outcome = run_child(home, {"two-reports", "0.1.3"});
  ASSERT_FALSE(outcome.hung);
  for (const auto& path : earlier) EXPECT_EQ(read_file(path), "earlier") << path;
  std::vector<std::string> messages;
  for (const auto& path : outcome.reports) {
    if (std::ranges::find(earlier, path) != earlier.end()) continue;
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex(R"(crash-\d{8}T\d{6}Z-\d+\.json)")))
        << path;
    messages.push_back(nlohmann::json::parse(read_file(path))["message"]);
  }
  std::ranges::sort(messages);
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_TRUE(messages[0] == "fatal signal SIGSEGV @ unknown") << messages[0];
  EXPECT_TRUE(messages[1].starts_with("first @ ")) << messages[1];
}

// The hang came in most runs, not all: run the racy case a few more times.
TEST(CrashChild, SignalInMallocNeverHangs) {
  for (int run = 0; run < 10; ++run) {
    TempDir home;
    const auto outcome = run_child(home, {"signal-in-malloc"});
    ASSERT_FALSE(outcome.hung) << "run " << run;
    EXPECT_EQ(outcome.reports.size(), 1U) << "run " << run;
  }
}

}  // namespace
