// A fault in an input callback, on the sound server's own thread (libpulse's mainloop
// thread, PipeWire's data thread), must leave a crash report: those threads start with
// every fatal signal blocked, and a blocked fault ended the program without one.
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "support/files.h"
#include "support/sanitizers.h"
#include "support/scoped_env.h"

namespace voxhaven::audio {
namespace {

using testing::Server;

class CallbackFault : public ::testing::TestWithParam<Server> {
 protected:
  CallbackFault() { testing::use_sandbox(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Servers, CallbackFault,
                         ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         testing::ServerName());

TEST_P(CallbackFault, InAnInputCallbackLeavesAReport) {
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  int status = 0;
  const std::string output = testing::run_program(
      {CALLBACK_FAULT_CHILD, GetParam() == Server::PipeWire ? "pipewire" : "pulse"}, &status);
#if SANITIZED_BUILD
  // The sanitizer's handler runs after ours and ends the process its own way.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
#else
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "\n" << output;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV) << strsignal(WTERMSIG(status));
#endif

  const auto folder = home.path() / "quellora-voxhaven" / "crash-reports";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << output;
  std::vector<std::filesystem::path> reports;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1U) << output;
  const auto report = nlohmann::json::parse(test::read_file(reports.front()));
  EXPECT_EQ(report["message"], "fatal signal SIGSEGV @ unknown");
  EXPECT_NE(output.find("Crash report written to " + reports.front().string()), std::string::npos)
      << output;
}

}  // namespace
}  // namespace voxhaven::audio
