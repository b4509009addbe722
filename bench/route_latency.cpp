// End-to-end routing measurements in one audio sandbox (run by bench/route_latency.sh
// once per sound server): latency and CPU cost of the engine against the server's own
// loopback (module-loopback at its floor on PulseAudio, pw-loopback at the engine's
// quantum on PipeWire), and glitches over a minute of routing, idle and under load.
//
// Latency: 1 ms clicks are played into the desk feed, which the engine passes straight
// through while the headset is silent. The feed's monitor (reference) and the cable's
// monitor are recorded, and a click's delay is the time between its two onsets. On
// PulseAudio both are recorded on one connection and each recorded sample gets its
// capture time on the one monotonic clock. On PipeWire the reference is the desk
// microphone itself and both are capture ports of one graph node, so both blocks of a
// cycle arrive in the same call and the delay is counted in samples (the pulse server's
// latency estimates there scatter by tens of ms), from the start of the cycle in which
// the click leaves the microphone to the end of the cycle in which it leaves the
// cable's monitor: a route that passes it on within the cycle takes one quantum.
// The microphone, not the feed's monitor: the sandbox's microphone is pipewire-pulse's
// remapped source, a capture stream and a source node with no link between them, so
// whether a block reaches the microphone in the feed's cycle or in the next depends on
// the order in which the graph happens to run those two; measured from the feed's
// monitor the engine read two quanta and pw-loopback one, from the microphone both one.
//
// Discontinuities: a steady sine is played into the desk feed and the same recorders
// count the places where the cable's monitor stops being that sine (a dropped, padded
// or repeated piece), for the engine and then for the loopback, idle and under load.
// The route's input (the feed's monitor; on PipeWire the desk microphone) is counted
// too, so that a gap of the player is not blamed on the route.
#include <pulse/pulseaudio.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/pipewire/pipewire_host.h"
#include "platform/pulse/pulse_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Finds click onsets in one recorded stream and stamps them with their capture time.
struct OnsetTrack {
  std::vector<double> onsets_us;
  double quiet_since_us = 0.0;
  bool armed = true;

  // `n` frames of `stride` interleaved channels; the first channel is looked at.
  void feed(const float* x, std::size_t n, double first_sample_us, std::size_t stride = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      double t = first_sample_us + 1e6 * static_cast<double>(i) / kRate;
      if (std::fabs(x[i * stride]) > 0.25f) {
        if (armed) onsets_us.push_back(t);
        armed = false;
        quiet_since_us = t;
      } else if (!armed && t - quiet_since_us > 50000.0) {
        armed = true;
      }
    }
  }
};

// Counts the discontinuities of a steady sine. For a sine of angular step w every three
// successive samples satisfy x[n-1] + x[n+1] = 2 cos(w) x[n]; a dropped, padded or
// repeated piece breaks that at its edges. The frequency divides no block size, so no
// dropped block of any length of ours keeps the phase. Breaks less than 10 ms apart
// are one discontinuity (a padded block breaks it where it starts and where it ends).
struct SineCounter {
  static constexpr double kHz = 997.0;
  static constexpr float kAmplitude = 0.5f;
  static constexpr double kThreshold = 0.01;
  static constexpr std::uint32_t kMergeFrames = kRate / 100;

  std::uint64_t count = 0;
  float x1 = 0.0f, x2 = 0.0f;
  std::uint64_t seen = 0;
  std::uint64_t clean = kMergeFrames;

  void restart() { *this = SineCounter{}; }
  void feed(const float* x, std::size_t n, std::size_t stride = 1) {
    static const double two_cos = 2.0 * std::cos(2.0 * M_PI * kHz / kRate);
    for (std::size_t i = 0; i < n; ++i) {
      const float x0 = x[i * stride];
      if (seen >= 2) {
        if (std::fabs(x0 + x2 - two_cos * x1) > kThreshold) {
          if (clean >= kMergeFrames) ++count;
          clean = 0;
        } else {
          ++clean;
        }
      }
      x2 = x1;
      x1 = x0;
      ++seen;
    }
  }
};

// What is looked for in one recorded monitor: click onsets and sine discontinuities.
struct Track {
  OnsetTrack onsets;
  SineCounter sine;
  // A hole in the recording is counted as what it is: a gap.
  std::vector<float> silence = std::vector<float>(kRate, 0.0f);

  void feed(const float* x, std::size_t n, double first_sample_us, std::size_t stride = 1) {
    if (!x) {
      for (std::size_t done = 0; done < n;) {
        std::size_t piece = std::min(n - done, silence.size());
        feed(silence.data(), piece, first_sample_us, 1);
        done += piece;
      }
      return;
    }
    onsets.feed(x, n, first_sample_us, stride);
    sine.feed(x, n, stride);
  }
};

// Discontinuities counted on the feed's monitor and on the cable's.
struct Breaks {
  std::uint64_t feed = 0;
  std::uint64_t cable = 0;
};

// The desk microphone and the cable's monitor recorded in one PipeWire graph node,
// through the program's own host (a host of its own, beside the engine's): the
// reference is opened first, so in every cycle its block is handed over before the
// cable's, and a cable sample's time is the reference's sample count at the start of
// that cycle plus its place in the block.
class GraphRecorder {
 public:
  GraphRecorder() : host_(voxhaven::audio::make_pipewire_host({.min_buffer_frames = 128})) {
    for (auto& t : tracks_) t.onsets.onsets_us.reserve(4096);
    reference_ = open("Desk Microphone", [this](std::span<const float> block) {
      std::lock_guard lock(mutex_);
      cycle_start_ = frames_;
      cycle_frames_ = block.size();
      tracks_[0].feed(block.data(), block.size(), us_at(frames_));
      frames_ += block.size();
    });
    cable_ = open("Monitor of CABLE Input", [this](std::span<const float> block) {
      std::lock_guard lock(mutex_);
      tracks_[1].feed(block.data(), block.size() / 2, us_at(cycle_start_), 2);
    });
    if (!reference_ || !cable_) {
      std::fprintf(stderr, "latency rig: cannot record the monitors\n");
      std::exit(1);
    }
  }
  void reset() {
    std::lock_guard lock(mutex_);
    for (auto& t : tracks_) {
      t.onsets.onsets_us.clear();
      t.onsets.armed = true;
      t.sine.restart();
    }
  }
  Breaks breaks() {
    std::lock_guard lock(mutex_);
    return {tracks_[0].sine.count, tracks_[1].sine.count};
  }
  double cycle_ms() {
    std::lock_guard lock(mutex_);
    return 1000.0 * static_cast<double>(cycle_frames_) / kRate;
  }
  std::pair<std::vector<double>, std::vector<double>> onsets() {
    std::lock_guard lock(mutex_);
    return {tracks_[0].onsets.onsets_us, tracks_[1].onsets.onsets_us};
  }

 private:
  static double us_at(std::uint64_t frame) { return 1e6 * static_cast<double>(frame) / kRate; }
  std::unique_ptr<voxhaven::audio::Stream> open(const std::string& name,
                                                std::function<void(std::span<const float>)> take) {
    auto devices = host_->input_devices();
    if (!devices) return nullptr;
    for (auto& d : *devices) {
      if (d->name() != name) continue;
      auto config = d->default_input_config();
      if (!config) return nullptr;
      auto stream = d->build_input_stream(
          {config->channels, kRate, voxhaven::audio::BufferSize::fixed(128)},
          voxhaven::audio::SampleFormat::F32,
          [take](voxhaven::audio::InputBlock block) {
            take(std::get<std::span<const float>>(block));
          },
          [](const std::string&) {});
      if (stream && (*stream)->play()) return std::move(*stream);
    }
    return nullptr;
  }

  std::shared_ptr<voxhaven::audio::Host> host_;
  std::mutex mutex_;
  Track tracks_[2];
  std::uint64_t frames_ = 0;
  std::uint64_t cycle_start_ = 0;
  std::uint64_t cycle_frames_ = 0;
  std::unique_ptr<voxhaven::audio::Stream> reference_;
  std::unique_ptr<voxhaven::audio::Stream> cable_;
};

// One connection, one mainloop: a click player into the desk feed and, unless the
// graph recorder records, two recorders.
class ClickRig {
 public:
  explicit ClickRig(GraphRecorder* graph_recorder = nullptr) : graph_recorder_(graph_recorder) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "voxhaven-latency-rig");
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        std::fprintf(stderr, "latency rig: no sound server\n");
        std::exit(1);
      }
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(1ms);
      pa_threaded_mainloop_lock(loop_);
    }
    if (!graph_recorder_) {
      reference_ = record("feed_desk.monitor", &tracks_[0]);
      cable_ = record("cable.monitor", &tracks_[1]);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~ClickRig() {
    pa_threaded_mainloop_lock(loop_);
    for (auto* s : {reference_, cable_, player_})
      if (s) {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
      }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Plays `count` clicks 300 ms apart and returns every click's delay in ms.
  std::vector<double> measure(int count) {
    pa_threaded_mainloop_lock(loop_);
    for (auto& t : tracks_) {
      t.onsets = OnsetTrack{};
      t.sine.restart();
    }
    if (graph_recorder_) graph_recorder_->reset();
    sine_ = false;
    clicks_left_ = count;
    frames_to_click_ = kRate / 5;
    player_ = play("feed_desk", 960);
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * count + 1500));
    pa_threaded_mainloop_lock(loop_);
    pa_stream_disconnect(player_);
    pa_stream_unref(player_);
    player_ = nullptr;
    std::vector<double> ref_onsets = tracks_[0].onsets.onsets_us,
                        cable_onsets = tracks_[1].onsets.onsets_us;
    if (graph_recorder_) std::tie(ref_onsets, cable_onsets) = graph_recorder_->onsets();
    const double extra_ms = graph_recorder_ ? graph_recorder_->cycle_ms() : 0.0;
    std::vector<double> delays;
    for (double ref : ref_onsets) {
      // The cable onset that follows this reference onset within 250 ms.
      for (double out : cable_onsets)
        if (out >= ref - 1000.0 && out < ref + 250000.0) {
          delays.push_back((out - ref) / 1000.0 + extra_ms);
          break;
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    return delays;
  }

  // A steady sine into the desk feed until stop_sine(), with a deep queue so that the
  // player itself seldom runs dry.
  void start_sine() {
    pa_threaded_mainloop_lock(loop_);
    sine_ = true;
    phase_ = 0.0;
    player_ = play("feed_desk", kRate / 10);
    pa_threaded_mainloop_unlock(loop_);
  }
  void stop_sine() {
    pa_threaded_mainloop_lock(loop_);
    if (player_) {
      pa_stream_disconnect(player_);
      pa_stream_unref(player_);
      player_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  // Starts counting the sine's discontinuities afresh.
  void restart_count() {
    pa_threaded_mainloop_lock(loop_);
    for (auto& t : tracks_) t.sine.restart();
    if (graph_recorder_) graph_recorder_->reset();
    pa_threaded_mainloop_unlock(loop_);
  }
  Breaks breaks() {
    if (graph_recorder_) return graph_recorder_->breaks();
    pa_threaded_mainloop_lock(loop_);
    Breaks b{tracks_[0].sine.count, tracks_[1].sine.count};
    pa_threaded_mainloop_unlock(loop_);
    return b;
  }

 private:
  pa_stream* record(const char* source, Track* track) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_stream* s = pa_stream_new(context_, "latency probe", &spec, nullptr);
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        240 * sizeof(float)};
    pa_stream_set_read_callback(s, on_read, track);
    pa_stream_connect_record(
        s, source, &attr,
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING));
    return s;
  }
  pa_stream* play(const char* sink, std::uint32_t queue_frames) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_stream* s = pa_stream_new(context_, "latency clicks", &spec, nullptr);
    pa_buffer_attr attr{
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(queue_frames * sizeof(float)),
        static_cast<std::uint32_t>(-1), 240 * sizeof(float), static_cast<std::uint32_t>(-1)};
    pa_stream_set_write_callback(s, on_write, this);
    pa_stream_connect_playback(s, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    return s;
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* track = static_cast<Track*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The oldest unread sample was captured `latency` ago.
      pa_usec_t latency = 0;
      int negative = 0;
      double first_us = now_us();
      if (pa_stream_get_latency(s, &latency, &negative) == 0)
        first_us -= negative ? -static_cast<double>(latency) : static_cast<double>(latency);
      track->feed(static_cast<const float*>(data), bytes / sizeof(float), first_us);
      pa_stream_drop(s);
    }
  }
  static void on_write(pa_stream* s, std::size_t bytes, void* userdata) {
    auto* rig = static_cast<ClickRig*>(userdata);
    std::vector<float> block(bytes / sizeof(float), 0.0f);
    if (rig->sine_) {
      const double step = 2.0 * M_PI * SineCounter::kHz / kRate;
      for (float& x : block) {
        x = SineCounter::kAmplitude * static_cast<float>(std::sin(rig->phase_));
        rig->phase_ = std::fmod(rig->phase_ + step, 2.0 * M_PI);
      }
      pa_stream_write(s, block.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
      return;
    }
    for (float& x : block) {
      if (rig->click_frames_ > 0) {
        x = 0.8f;
        --rig->click_frames_;
      } else if (rig->clicks_left_ > 0 && --rig->frames_to_click_ == 0) {
        --rig->clicks_left_;
        rig->click_frames_ = kRate / 1000;  // 1 ms
        rig->frames_to_click_ = kRate * 3 / 10;
        x = 0.8f;
      }
    }
    pa_stream_write(s, block.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* reference_ = nullptr;
  pa_stream* cable_ = nullptr;
  pa_stream* player_ = nullptr;
  GraphRecorder* graph_recorder_ = nullptr;
  Track tracks_[2];
  bool sine_ = false;
  double phase_ = 0.0;
  int clicks_left_ = 0;
  std::uint32_t frames_to_click_ = 0;
  std::uint32_t click_frames_ = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

extern "C" char** environ;

// A helper program (pw-loopback, stress-ng) that runs until the object goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double pid_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  double ticks = 0.0;
  for (int i = 1; in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class Server { PulseAudio, PipeWire };

struct Sandbox {
  Server server = Server::PulseAudio;
  std::string dir;
  std::uint32_t quantum = 128;  // PipeWire: the engine's quantum, also the loopback's

  const char* name() const { return server == Server::PipeWire ? "PipeWire" : "PulseAudio"; }
  // The server's processes: PulseAudio's one; PipeWire's daemon, pulse server and
  // session manager.
  double server_cpu_s() const {
    double total = 0.0;
    for (const char* file : {"server", "pipewire-pulse", "wireplumber"}) {
      std::string pid = run("cat " + dir + "/pids/" + file + ".pid 2>/dev/null");
      if (!pid.empty()) total += pid_cpu_s(static_cast<pid_t>(std::stol(pid)));
    }
    return total;
  }
};

// The server's own loopback from the desk microphone to the cable while it exists.
class Loopback {
 public:
  explicit Loopback(const Sandbox& box) : box_(box) {
    if (box.server == Server::PulseAudio) {
      module_ = run("pactl load-module module-loopback source=desk_mic sink=cable latency_msec=1");
    } else {
      std::string latency = "node.latency=" + std::to_string(box.quantum) + "/48000";
      // With the real-time client configuration, as the engine's node has it.
      child_ = std::make_unique<Child>(
          std::vector<std::string>{"env", "PIPEWIRE_CONFIG_NAME=client-rt.conf", "pw-loopback",
                                   "-c", "1", "-m", "[ MONO ]", "-C", "desk_mic", "-P", "cable",
                                   "--capture-props=" + latency, "--playback-props=" + latency});
    }
  }
  ~Loopback() {
    if (!module_.empty()) run("pactl unload-module " + module_);
  }
  // Its own process's CPU time (pw-loopback is a client; module-loopback runs inside
  // the server and is counted there).
  double own_cpu_s() const { return child_ ? pid_cpu_s(child_->pid()) : 0.0; }

 private:
  const Sandbox& box_;
  std::string module_;
  std::unique_ptr<Child> child_;
};

struct Glitches {
  std::uint64_t late = 0;  // PipeWire's underruns, by kind
  std::uint64_t skipped = 0;
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;  // capture overruns (PulseAudio; PipeWire's ports have none)
  std::uint64_t padded = 0;
  std::uint64_t trimmed = 0;
};

// Underruns as the host counts them: render underruns on PulseAudio, graph cycles that
// the engine's node finished late or missed on PipeWire.
std::uint64_t host_underruns(Server server) {
  using namespace voxhaven::audio;
  if (server == Server::PulseAudio) return pulse_glitch_counts().underruns;
  auto counts = pipewire_glitch_counts();
  return counts.late_cycles + counts.skipped_cycles;
}

Glitches glitches_now(Server server, const voxhaven::audio::Engine& engine) {
  auto counts = engine.glitch_counts();
  auto pw = voxhaven::audio::pipewire_glitch_counts();
  return {pw.late_cycles,
          pw.skipped_cycles,
          host_underruns(server),
          server == Server::PulseAudio ? voxhaven::audio::pulse_glitch_counts().overruns : 0,
          counts.padded_blocks,
          counts.trimmed_frames};
}

Glitches operator-(const Glitches& a, const Glitches& b) {
  return {a.late - b.late,         a.skipped - b.skipped, a.underruns - b.underruns,
          a.overruns - b.overruns, a.padded - b.padded,   a.trimmed - b.trimmed};
}

void report_route(const char* name, const std::vector<double>& delays) {
  std::printf("%-40s median %7.2f ms  (min %6.2f, max %6.2f, %zu clicks)\n", name, median(delays),
              delays.empty() ? NAN : *std::min_element(delays.begin(), delays.end()),
              delays.empty() ? NAN : *std::max_element(delays.begin(), delays.end()),
              delays.size());
}

void report_glitches(const Sandbox& box, int seconds, const char* under, const Glitches& g) {
  if (box.server == Server::PipeWire)
    std::printf("(underruns on PipeWire: %llu cycles late, %llu cycles skipped)\n",
                static_cast<unsigned long long>(g.late),
                static_cast<unsigned long long>(g.skipped));
  std::printf(
      "glitches in %d s of routing%s (%s): %llu underruns, %llu capture overruns, %llu padded "
      "blocks, %llu trimmed frames\n",
      seconds, under, box.name(), static_cast<unsigned long long>(g.underruns),
      static_cast<unsigned long long>(g.overruns), static_cast<unsigned long long>(g.padded),
      static_cast<unsigned long long>(g.trimmed));
}

bool start(voxhaven::audio::Engine& engine) {
  if (auto started = engine.start(); !started) {
    std::fprintf(stderr, "engine did not start: %s\n", started.error().c_str());
    return false;
  }
  return true;
}

void stop(voxhaven::audio::Engine& engine) {
  std::lock_guard lock(engine.control_lock());
  engine.stop();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxhaven::audio;
  int route_seconds = 60, cpu_seconds = 20, glitch_seconds = 60;
  bool external = false;
  Sandbox box;
  PulseHostOptions pulse_options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server")
      box.server = std::string(argv[i + 1]) == "pipewire" ? Server::PipeWire : Server::PulseAudio;
    if (a == "--buffer")
      pulse_options.min_buffer_frames = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--render-blocks")
      pulse_options.render_queue_blocks = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--rt-priority") pulse_options.realtime_priority = std::atoi(argv[i + 1]);
    if (a == "--quantum") box.quantum = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--route-seconds") route_seconds = std::atoi(argv[i + 1]);
    if (a == "--cpu-seconds") cpu_seconds = std::atoi(argv[i + 1]);
    if (a == "--glitch-seconds") glitch_seconds = std::atoi(argv[i + 1]);
    // Another program routes desk -> cable (the Windows engine under Wine): only measure.
    if (a == "--external") external = std::atoi(argv[i + 1]) != 0;
  }
  const char* sandbox = std::getenv("VOXHAVEN_SANDBOX");
  if (!sandbox) {
    std::fprintf(stderr, "route_latency: run inside the audio sandbox (bench/route_latency.sh)\n");
    return 2;
  }
  box.dir = sandbox;
  cpu_seconds = std::min(cpu_seconds, glitch_seconds);
  if (external) {
    ClickRig rig(nullptr);
    std::this_thread::sleep_for(1500ms);
    report_route("external route (desk -> cable)", rig.measure(route_seconds * 10 / 3));
    return 0;
  }

  auto host = box.server == Server::PipeWire
                  ? make_pipewire_host({.min_buffer_frames = box.quantum})
                  : make_pulse_host(pulse_options);
  Engine engine(host);
  EngineConfig config;
  config.priority_input_id = "Headset Microphone";
  config.secondary_input_id = "Desk Microphone";
  config.output_id = "CABLE Input";
  engine.config()->replace(config);

  std::printf("-- %s\n", box.name());
  if (box.server == Server::PipeWire)
    std::printf("engine and pw-loopback at a %u-frame quantum (%.2f ms)\n", box.quantum,
                1000.0 * box.quantum / kRate);
  else
    std::printf("engine buffer: %u frames (%.2f ms) per block, render queue from %u blocks\n",
                pulse_options.min_buffer_frames, 1000.0 * pulse_options.min_buffer_frames / kRate,
                pulse_options.render_queue_blocks);

  // Latency: the engine for a minute, then the server's loopback for a minute, each
  // after a short settling time; clicks 300 ms apart.
  const int clicks = route_seconds * 10 / 3;
  auto graph_recorder =
      box.server == Server::PipeWire ? std::make_unique<GraphRecorder>() : nullptr;
  auto rig = std::make_unique<ClickRig>(graph_recorder.get());
  if (!start(engine)) return 1;
  std::this_thread::sleep_for(1500ms);
  auto engine_delays = rig->measure(clicks);
  stop(engine);
  std::this_thread::sleep_for(300ms);
  std::vector<double> loop_delays;
  {
    Loopback loopback(box);
    std::this_thread::sleep_for(1500ms);
    loop_delays = rig->measure(clicks);
  }
  report_route("engine (desk -> cable)", engine_delays);
  report_route(box.server == Server::PipeWire ? "pw-loopback" : "module-loopback latency_msec=1",
               loop_delays);
  std::printf("latency ratio engine / loopback (%s): %.2f\n", box.name(),
              median(engine_delays) / median(loop_delays));
  // Discontinuities of a steady sine on the cable's monitor: the engine's minute, then
  // the loopback's, idle and then with every core busy (a bounded stress-ng run). The
  // engine's glitch counters are read over its minutes.
  rig->start_sine();
  std::this_thread::sleep_for(1000ms);
  struct Minute {
    Breaks engine, loopback;
    Glitches glitches;
  };
  auto minute = [&](Minute& out) {
    if (!start(engine)) return false;
    std::this_thread::sleep_for(1500ms);
    auto before = glitches_now(box.server, engine);
    rig->restart_count();
    std::this_thread::sleep_for(std::chrono::seconds(glitch_seconds));
    out.engine = rig->breaks();
    out.glitches = glitches_now(box.server, engine) - before;
    stop(engine);
    std::this_thread::sleep_for(300ms);
    Loopback loopback(box);
    std::this_thread::sleep_for(1500ms);
    rig->restart_count();
    std::this_thread::sleep_for(std::chrono::seconds(glitch_seconds));
    out.loopback = rig->breaks();
    return true;
  };
  Minute idle, loaded;
  if (!minute(idle)) return 1;
  {
    Child stress({"stress-ng", "--cpu", "0", "--timeout",
                  std::to_string(2 * glitch_seconds + 10) + "s", "--quiet"});
    std::this_thread::sleep_for(1000ms);
    if (!minute(loaded)) return 1;
  }
  rig->stop_sine();
  rig.reset();
  graph_recorder.reset();
  std::this_thread::sleep_for(500ms);

  // CPU: the engine routing alone in this process (the recorders are gone) plus what
  // its streams cost the server, against the loopback's whole cost over the same devices.
  if (!start(engine)) return 1;
  std::this_thread::sleep_for(1000ms);
  double cpu0 = process_cpu_s(), server0 = box.server_cpu_s();
  auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double engine_share = (process_cpu_s() - cpu0) / wall;
  double server_with_engine = (box.server_cpu_s() - server0) / wall;
  stop(engine);
  std::this_thread::sleep_for(500ms);

  double idle0 = box.server_cpu_s();
  wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds / 2));
  double server_idle =
      (box.server_cpu_s() - idle0) / std::chrono::duration<double>(Clock::now() - wall0).count();
  double server_loop = 0.0, loop_own = 0.0;
  {
    Loopback loopback(box);
    std::this_thread::sleep_for(1000ms);
    double loop0 = box.server_cpu_s(), own0 = loopback.own_cpu_s();
    wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
    double w = std::chrono::duration<double>(Clock::now() - wall0).count();
    server_loop = (box.server_cpu_s() - loop0) / w;
    loop_own = (loopback.own_cpu_s() - own0) / w;
  }
  const double engine_cost = engine_share + (server_with_engine - server_idle);
  const double loop_cost = (server_loop - server_idle) + loop_own;
  std::printf(
      "engine CPU while routing: %.2f %% of one core; server: idle %.2f %%, with the engine's "
      "streams %.2f %%, with the loopback %.2f %% (+ its own process %.2f %%)\n",
      100.0 * engine_share, 100.0 * server_idle, 100.0 * server_with_engine, 100.0 * server_loop,
      100.0 * loop_own);
  std::printf("cost ratio (engine + server extra) / loopback (%s): %.2f\n", box.name(),
              engine_cost / loop_cost);

  report_glitches(box, glitch_seconds, "", idle.glitches);
  report_glitches(box, glitch_seconds, " under load", loaded.glitches);
  auto report_breaks = [&](const char* route, const char* under, const Breaks& b) {
    std::printf("%s discontinuities in %d s%s (%s): %llu\n", route, glitch_seconds, under,
                box.name(), static_cast<unsigned long long>(b.cable));
    if (b.feed)
      std::printf("(of which on the route's input itself: %llu)\n",
                  static_cast<unsigned long long>(b.feed));
  };
  report_breaks("engine", "", idle.engine);
  report_breaks("loopback", "", idle.loopback);
  report_breaks("engine", " under load", loaded.engine);
  report_breaks("loopback", " under load", loaded.loopback);
  return 0;
}
