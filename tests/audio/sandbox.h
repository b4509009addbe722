#pragma once
// The private sound server the audio tests run against (scripts/audio-sandbox), and
// small helpers to drive it: run pactl, play files into the feeds, take devices away
// and bring them back, kill and restart the server.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace voxhaven::testing {

// Runs a program without a shell and returns its standard output; empty on failure.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr);

// A child process that is stopped (by its pid) when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }
  void stop();
  bool running() const;

 private:
  pid_t pid_ = -1;
};

class AudioSandbox {
 public:
  // Starts the server in a fresh folder and points this process's clients at it.
  void start();
  void stop();
  // SIGKILL: the server dies as it would in a crash.
  void kill_server();
  // Starts the server again in the same folder (same socket path).
  void restart_server();

  int pactl(const std::vector<std::string>& args);
  // One line of the server's own command language, where pactl has no word for it.
  void cli(const std::string& command);
  // Unloads the module that made a sink or source; restore() loads it again with the
  // same arguments (and the cable's monitor gets its name back).
  void remove(const std::string& device_name);
  void restore(const std::string& device_name);
  // Plays a sound file into a sink in a loop until the returned process is released.
  ChildProcess play_loop(const std::string& sink, const std::string& file);
  ChildProcess play_once(const std::string& sink, const std::string& file);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> removed_;  // device, module args
  std::vector<ChildProcess> feeds_;
};

AudioSandbox& sandbox();

// Polls `done` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Writes a file with `program` (sox, espeak-ng) into the sandbox folder once; returns its path.
std::string sound_file(const std::string& name, const std::vector<std::string>& argv);

}  // namespace voxhaven::testing
