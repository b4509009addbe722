// A program killed while it saves its settings, again and again: the settings file is
// always whole, and the temporary files of the killed saves do not pile up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "settings/records_json.h"
#include "settings/settings_file.h"
#include "support/scoped_env.h"

namespace voxhaven {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

int temporaries(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".config.json.") && name.ends_with(".tmp")) ++count;
  }
  return count;
}

// Starts the saving child and kills it `delay` after it reported its first save.
void kill_while_saving(std::chrono::microseconds delay) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(SAVE_CHILD, SAVE_CHILD, nullptr);
    _exit(127);
  }
  close(out[1]);
  char line[8];
  ASSERT_GT(read(out[0], line, sizeof line), 0) << "the child never saved";
  close(out[0]);
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
}

TEST(InterruptedSave, TheFileStaysWholeAndTemporariesDoNotPileUp) {
  TempDir home;
  ScopedEnv config_home("XDG_CONFIG_HOME", home.path().string());
  const fs::path folder = home.path() / "quellora-voxhaven";
  std::mt19937 random(12345);
  int killed_with_temporary = 0;
  for (int run = 0; run < 60; ++run) {
    kill_while_saving(std::chrono::microseconds(random() % 3000));
    // Each start removes what the killed ones left: at most the last one's remains.
    const int left = temporaries(folder);
    ASSERT_LE(left, 1) << "run " << run;
    killed_with_temporary += left;
    std::ifstream in(folder / "config.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(app_config_from_text(text).has_value())
        << "run " << run << ": a torn settings file\n"
        << text;
  }
  // The loop hit saves in the middle often enough to mean something.
  EXPECT_GT(killed_with_temporary, 0);
  load_config();  // the next start-up
  EXPECT_EQ(temporaries(folder), 0);
}

}  // namespace
}  // namespace voxhaven
