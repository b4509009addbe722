#pragma once
// The private sound servers the audio tests run against (scripts/audio-sandbox), and
// small helpers to drive them: run pactl, play files into the feeds, take devices away
// and bring them back, kill and restart the server.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace voxhaven::audio {
class Host;
}

namespace voxhaven::testing {

// The sound servers the audio tests run against; PipeWire runs with wireplumber and
// pipewire-pulse, so pactl, pacat and the PulseAudio host work on both.
enum class Server { PulseAudio, PipeWire };
std::string server_name(Server server);
inline void PrintTo(Server server, std::ostream* out) { *out << server_name(server); }
// For test names: "PulseAudio", "PipeWire".
struct ServerName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return server_name(info.param);
  }
};

// The server's own device layer, as the program would choose it: the PulseAudio host on
// PulseAudio, the native PipeWire host on PipeWire. Blocks of at least `min_buffer_frames`.
std::shared_ptr<audio::Host> native_host(Server server, std::uint32_t min_buffer_frames);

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
  explicit AudioSandbox(Server server) : server_(server) {}
  // Starts the server in a fresh folder.
  void start();
  // Points this process's clients (and the programs it starts) at this server.
  void activate();
  bool started() const { return !dir_.empty(); }
  Server server() const { return server_; }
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
  std::vector<std::string> script(const std::string& command) const;

  Server server_;
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::string>> removed_;  // device, module args
  std::vector<ChildProcess> feeds_;
};

// The sandbox of `server`, started on first use, and made the active one.
AudioSandbox& use_sandbox(Server server);
// The active sandbox (PulseAudio's unless a test chose another).
AudioSandbox& sandbox();
// Stops every sandbox this process started.
void stop_sandboxes();

// Polls `done` every 10 ms until it holds or `limit` passes (generous: a loaded
// machine can be slow).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Writes a file with `program` (sox, espeak-ng) into the sandbox folder once; returns its path.
std::string sound_file(const std::string& name, const std::vector<std::string>& argv);

}  // namespace voxhaven::testing
