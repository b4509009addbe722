/*
 * Runs private PulseAudio and PipeWire servers for tests through a shell script, and gives tests
 * the means to break and mend them. use_sandbox() starts a server on first use, exports the
 * environment the script printed, and makes that sandbox the one sandbox() returns; programs
 * spawned later inherit this environment and so reach that server. Helper programs go through
 * spawn(), either awaited with their output captured or held as a ChildProcess. The servers keep
 * running between tests, so a device taken away with remove() stays away until restore() or a
 * server restart, and stop_sandboxes() ends both.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/pipewire/pipewire_host.h"
#include "platform/pulse/pulse_host.h"

extern char** environ;

namespace voxhaven::testing {
namespace {

// The macro must expand to a string literal, because the path is formed by joining adjacent
// literals.
const std::string kScript = VOXHAVEN_SOURCE_DIR "/scripts/audio-sandbox";

// The pointers borrow the strings in argv, so argv must outlive the result and stay unchanged; the
// closing null is what marks the end for exec.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns the child's pid, or -1 when it could not be started. A negative stdout_fd sends output
// to /dev/null; stderr is inherited.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that stopping it also stops a pipeline it runs.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is what lets ChildProcess::stop() signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  auto args = c_args(argv);
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The `KEY='value'` lines of the script's output.
std::vector<std::pair<std::string, std::string>> parse_env(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Only lines starting with "export " count. For export A='b' the equals sign is at 8, so the
    // key is substr(7, 1), "A", and the value loses its first and last character, leaving b.
    if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
    std::string key = line.substr(7, eq - 7);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The companion of a device in the PipeWire sandbox: "CABLE Output" is a source
// remapped from the cable's monitor, and goes and comes with the cable.
std::string companion(Server server, const std::string& device) {
  return server == Server::PipeWire && device == "cable" ? "cable_output" : "";
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

// Returns all of the program's stdout and blocks until it ends. The status is the raw waitpid
// value, not an exit code: 0 means a clean exit with 0, and -1 that nothing was started. If the
// pipe cannot be made, status is left untouched, so callers preset it to -1.
std::string run_program(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, fds[1]);
  // Our copy of the write end must go before reading, or read() would never see end of file. For
  // the same reason a background process that keeps the inherited stdout open would hold up this
  // call.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = -1;
  if (pid > 0) waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : pid_(spawn(argv, -1)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // The negative pid signals the whole group, while only its leader is awaited here.
  kill(-pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ChildProcess::running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

std::string server_name(Server server) {
  return server == Server::PipeWire ? "PipeWire" : "PulseAudio";
}

std::shared_ptr<audio::Host> native_host(Server server, std::uint32_t min_buffer_frames) {
  if (server == Server::PipeWire)
    return audio::make_pipewire_host({.min_buffer_frames = min_buffer_frames});
  return audio::make_pulse_host({.min_buffer_frames = min_buffer_frames});
}

std::vector<std::string> AudioSandbox::script(const std::string& command) const {
  std::vector<std::string> argv{kScript, command};
  if (server_ == Server::PipeWire) argv.push_back("--pipewire");
  argv.push_back(dir_);
  argv.push_back(std::to_string(getpid()));
  return argv;
}

void AudioSandbox::start() {
  // The script's server and feeds outlive it; as their subreaper we reap them at the end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/voxhaven-audio-test.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot create the sandbox folder");
  // mkdtemp has replaced the X's in place. Storing the folder before the script runs lets script()
  // pass it on, and lets stop() delete it even if the start fails.
  dir_ = tmpl;
  int status = -1;
  std::string env = run_program(script("start"), &status);
  if (status != 0) throw std::runtime_error("audio sandbox did not start in " + dir_);
  env_ = parse_env(env);
}

void AudioSandbox::activate() {
  for (const auto& [key, value] : env_) setenv(key.c_str(), value.c_str(), 1);
  // A PulseAudio sandbox has no PipeWire configuration of its own.
  if (server_ == Server::PulseAudio) unsetenv("PIPEWIRE_CONFIG_DIR");
}

void AudioSandbox::stop() {
  feeds_.clear();
  if (dir_.empty()) return;
  run_program({kScript, "stop", dir_});
  // Collects every child that has already exited, including orphans handed to us as subreaper,
  // without waiting for those still running.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  dir_.clear();
}

void AudioSandbox::kill_server() {
  std::string pid = read_first_line(dir_ + "/pids/server.pid");
  if (pid.empty()) return;
  pid_t p = static_cast<pid_t>(std::stol(pid));
  kill(p, SIGKILL);
  // Waiting works although the script launched the server, because orphans are reparented to this
  // process. On return the server is really gone.
  waitpid(p, nullptr, 0);
}

void AudioSandbox::restart_server() {
  feeds_.clear();
  // These records describe modules of the previous server process. The folder is reused and env_
  // is not parsed again, so the environment from the first start stays in force.
  removed_.clear();
  int status = -1;
  run_program(script("start"), &status);
  if (status != 0) throw std::runtime_error("audio sandbox did not restart in " + dir_);
}

int AudioSandbox::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  run_program(argv, &status);
  return status;
}

void AudioSandbox::remove(const std::string& device_name) {
  // The companion is built on the cable's monitor, so it is unloaded first; restore() goes in the
  // opposite order.
  if (auto other = companion(server_, device_name); !other.empty()) remove(other);
  std::istringstream in(run_program({"pactl", "list", "short", "modules"}));
  std::string line;
  // The trailing space, matched by the one added to args, makes the name match whole: "cable" does
  // not hit "cable_output". The prefix fits both sink_name= and source_name=.
  std::string key = "_name=" + device_name + " ";
  while (std::getline(in, line)) {
    auto first = line.find('\t');
    auto second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string args = line.substr(second + 1) + " ";
    if (args.find(key) == std::string::npos) continue;
    // Each line is index, module, arguments, split by tabs. From "7, module-null-sink,
    // sink_name=cable" the last two are kept for restore() and 7 is unloaded.
    removed_.emplace_back(
        device_name, line.substr(first + 1, second - first - 1) + '\t' + line.substr(second + 1));
    pactl({"unload-module", line.substr(0, first)});
    return;
  }
  throw std::runtime_error("no module made " + device_name);
}

void AudioSandbox::cli(const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir_ + "/runtime/pulse/cli";
  // One byte is held back so that the zeroed address stays null-terminated.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("no command line at " + path);
  std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) < 0) throw std::runtime_error("cli write failed");
  // The server ends the session when our side closes; never wait longer than a second.
  shutdown(fd, SHUT_WR);
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[512];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

// Loads the module again with its recorded arguments; a device that was not removed is silently
// ignored.
void AudioSandbox::restore(const std::string& device_name) {
  for (auto it = removed_.begin(); it != removed_.end(); ++it) {
    if (it->first != device_name) continue;
    auto tab = it->second.find('\t');
    pactl({"load-module", it->second.substr(0, tab), it->second.substr(tab + 1)});
    // Erasing comes before the recursive call, which changes the same list; the iterator is not
    // used again.
    removed_.erase(it);
    if (auto other = companion(server_, device_name); !other.empty()) restore(other);
    if (device_name == "cable") {
      if (server_ == Server::PulseAudio)
        cli("update-source-proplist cable.monitor device.description=\"CABLE Output\"");
      // Its quiet feed died with the sink; a null sink without one lags real time. The
      // same queue as scripts/audio-sandbox gives it (on PulseAudio one that seldom
      // runs dry).
      const std::string latency = server_ == Server::PulseAudio ? "100" : "20";
      feeds_.emplace_back(std::vector<std::string>{"pacat", "-p", "-d", "cable", "--raw",
                                                   "--format=s16le", "--rate=48000", "--channels=1",
                                                   "--latency-msec=" + latency, "/dev/zero"});
    }
    return;
  }
}

// With sh -c the arguments after the script become $0 and $1, so the sink and file names are never
// parsed as shell code.
ChildProcess AudioSandbox::play_loop(const std::string& sink, const std::string& file) {
  // sox repeats the file endlessly; pacat plays it at a steady small latency.
  return ChildProcess({"sh", "-c",
                       "exec sox -q \"$1\" -t raw -r 48000 -c 1 -b 16 -e signed - repeat 9999 "
                       "| pacat -p -d \"$0\" --raw --format=s16le --rate=48000 --channels=1 "
                       "--latency-msec=20",
                       sink, file});
}

ChildProcess AudioSandbox::play_once(const std::string& sink, const std::string& file) {
  return ChildProcess({"paplay", "-d", sink, "--latency-msec=20", file});
}

namespace {

AudioSandbox* g_active = nullptr;

AudioSandbox& instance(Server server) {
  static AudioSandbox pulse(Server::PulseAudio);
  static AudioSandbox pipewire(Server::PipeWire);
  return server == Server::PipeWire ? pipewire : pulse;
}

}  // namespace

AudioSandbox& use_sandbox(Server server) {
  AudioSandbox& box = instance(server);
  // start() must come first, since it fills the env_ that activate() exports.
  if (!box.started()) box.start();
  box.activate();
  g_active = &box;
  return box;
}

AudioSandbox& sandbox() { return g_active ? *g_active : use_sandbox(Server::PulseAudio); }

void stop_sandboxes() {
  instance(Server::PulseAudio).stop();
  instance(Server::PipeWire).stop();
  g_active = nullptr;
}

// The condition is checked before the deadline, so it is tried at least once even with a zero
// limit, and once more after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Files are cached by name in the active sandbox's folder: a second call with the same name but
// another command returns the first file. Only an argument that is exactly "{out}" is replaced by
// the path.
std::string sound_file(const std::string& name, const std::vector<std::string>& argv) {
  std::string path = sandbox().dir() + "/" + name;
  if (!std::filesystem::exists(path)) {
    std::vector<std::string> full = argv;
    for (auto& a : full)
      if (a == "{out}") a = path;
    int status = -1;
    run_program(full, &status);
    if (status != 0) throw std::runtime_error("could not make " + name);
  }
  return path;
}

}  // namespace voxhaven::testing
