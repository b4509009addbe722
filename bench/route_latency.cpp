// End-to-end routing measurements in the audio sandbox (run by bench/route_latency.sh):
// latency of the engine against PulseAudio's module-loopback, CPU cost, and glitches.
//
// Latency: 1 ms clicks are played into the desk feed, which the engine passes straight
// through while the headset is silent. The feed's monitor (reference) and the cable's
// monitor are recorded on one connection; each recorded sample gets its capture time
// on the one monotonic clock, and a click's delay is the time between its two onsets.
#include <pulse/pulseaudio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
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

  void feed(const float* x, std::size_t n, double first_sample_us) {
    for (std::size_t i = 0; i < n; ++i) {
      double t = first_sample_us + 1e6 * static_cast<double>(i) / kRate;
      if (std::fabs(x[i]) > 0.25f) {
        if (armed) onsets_us.push_back(t);
        armed = false;
        quiet_since_us = t;
      } else if (!armed && t - quiet_since_us > 50000.0) {
        armed = true;
      }
    }
  }
};

// One connection, one mainloop: a click player into the desk feed and two recorders.
class ClickRig {
 public:
  ClickRig() {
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
    reference_ = record("feed_desk.monitor", &tracks_[0]);
    cable_ = record("cable.monitor", &tracks_[1]);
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

  // Plays `count` clicks 300 ms apart and returns the median delay in ms (and all delays).
  std::vector<double> measure(int count) {
    pa_threaded_mainloop_lock(loop_);
    for (auto& t : tracks_) t = OnsetTrack{};
    clicks_left_ = count;
    frames_to_click_ = kRate / 5;
    player_ = play("feed_desk");
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * count + 1500));
    pa_threaded_mainloop_lock(loop_);
    pa_stream_disconnect(player_);
    pa_stream_unref(player_);
    player_ = nullptr;
    std::vector<double> delays;
    for (double ref : tracks_[0].onsets_us) {
      // The cable onset that follows this reference onset within 250 ms.
      for (double out : tracks_[1].onsets_us)
        if (out >= ref - 1000.0 && out < ref + 250000.0) {
          delays.push_back((out - ref) / 1000.0);
          break;
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    return delays;
  }

 private:
  pa_stream* record(const char* source, OnsetTrack* track) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_stream* s = pa_stream_new(context_, "latency probe", &spec, nullptr);
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        240 * sizeof(float)};
    pa_stream_set_read_callback(s, on_read, track);
    pa_stream_connect_record(s, source, &attr,
                             static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                            PA_STREAM_AUTO_TIMING_UPDATE |
                                                            PA_STREAM_INTERPOLATE_TIMING));
    return s;
  }
  pa_stream* play(const char* sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_stream* s = pa_stream_new(context_, "latency clicks", &spec, nullptr);
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 960 * sizeof(float),
                        static_cast<std::uint32_t>(-1), 240 * sizeof(float),
                        static_cast<std::uint32_t>(-1)};
    pa_stream_set_write_callback(s, on_write, this);
    pa_stream_connect_playback(s, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    return s;
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* track = static_cast<OnsetTrack*>(userdata);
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
      if (data) track->feed(static_cast<const float*>(data), bytes / sizeof(float), first_us);
      pa_stream_drop(s);
    }
  }
  static void on_write(pa_stream* s, std::size_t bytes, void* userdata) {
    auto* rig = static_cast<ClickRig*>(userdata);
    std::vector<float> block(bytes / sizeof(float), 0.0f);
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
  OnsetTrack tracks_[2];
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

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double server_cpu_s(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string field;
  double ticks = 0.0;
  for (int i = 1; in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Route {
  std::string name;
  std::vector<double> delays;
};

void report(const Route& r) {
  std::printf("%-34s median %7.2f ms  (min %6.2f, max %6.2f, %zu clicks)\n", r.name.c_str(),
              median(r.delays), r.delays.empty() ? NAN : *std::min_element(r.delays.begin(), r.delays.end()),
              r.delays.empty() ? NAN : *std::max_element(r.delays.begin(), r.delays.end()),
              r.delays.size());
}

std::vector<double> loopback_route(ClickRig& rig, const std::string& args, int clicks) {
  std::string module = run("pactl load-module module-loopback source=desk_mic sink=cable " + args);
  std::this_thread::sleep_for(1500ms);  // let its latency settle
  auto delays = rig.measure(clicks);
  run("pactl unload-module " + module);
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxhaven::audio;
  int clicks = 24, cpu_seconds = 20, glitch_seconds = 60;
  PulseHostOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--buffer") options.min_buffer_frames = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--render-blocks") options.render_queue_blocks = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--rt-priority") options.realtime_priority = std::atoi(argv[i + 1]);
    if (a == "--clicks") clicks = std::atoi(argv[i + 1]);
    if (a == "--cpu-seconds") cpu_seconds = std::atoi(argv[i + 1]);
    if (a == "--glitch-seconds") glitch_seconds = std::atoi(argv[i + 1]);
  }
  const char* sandbox = std::getenv("VOXHAVEN_SANDBOX");
  if (!sandbox) {
    std::fprintf(stderr, "route_latency: run inside the audio sandbox (bench/route_latency.sh)\n");
    return 2;
  }
  std::string server_pid = run(std::string("cat ") + sandbox + "/pids/server.pid");

  Engine engine(make_pulse_host(options));
  EngineConfig config;
  config.priority_input_id = "Headset Microphone";
  config.secondary_input_id = "Desk Microphone";
  config.output_id = "CABLE Input";
  engine.config()->replace(config);

  auto rig = std::make_unique<ClickRig>();
  std::printf("engine buffer: %u frames (%.2f ms) per block\n", options.min_buffer_frames,
              1000.0 * options.min_buffer_frames / kRate);

  if (auto started = engine.start(); !started) {
    std::fprintf(stderr, "engine did not start: %s\n", started.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1500ms);
  Route engine_route{"engine (desk -> cable)", rig->measure(clicks)};
  {
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }
  std::this_thread::sleep_for(300ms);
  Route loop_default{"module-loopback default", loopback_route(*rig, "", clicks)};
  Route loop_lowest{"module-loopback latency_msec=1", loopback_route(*rig, "latency_msec=1", clicks)};
  report(engine_route);
  report(loop_default);
  report(loop_lowest);
  std::printf("latency ratio engine / loopback-at-lowest: %.2f (target <= 1.0)\n",
              median(engine_route.delays) / median(loop_lowest.delays));

  // CPU: the engine routing alone in this process (the recorders are gone), against the
  // server's extra cost for a loopback over the same devices.
  rig.reset();
  if (auto started = engine.start(); !started) return 1;
  std::this_thread::sleep_for(1000ms);
  auto glitches_before = pulse_glitch_counts();
  double cpu0 = process_cpu_s(), server0 = server_cpu_s(server_pid);
  auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double engine_share = (process_cpu_s() - cpu0) / wall;
  double server_with_engine = (server_cpu_s(server_pid) - server0) / wall;
  // Keep routing for the rest of the glitch run.
  std::this_thread::sleep_for(std::chrono::seconds(std::max(0, glitch_seconds - cpu_seconds)));
  auto glitches_after = pulse_glitch_counts();
  {
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }
  std::this_thread::sleep_for(300ms);

  double idle0 = server_cpu_s(server_pid);
  wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds / 2));
  double server_idle = (server_cpu_s(server_pid) - idle0) /
                       std::chrono::duration<double>(Clock::now() - wall0).count();
  std::string module = run("pactl load-module module-loopback source=desk_mic sink=cable latency_msec=1");
  std::this_thread::sleep_for(1000ms);
  double loop0 = server_cpu_s(server_pid);
  wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds / 2));
  double server_loop = (server_cpu_s(server_pid) - loop0) /
                       std::chrono::duration<double>(Clock::now() - wall0).count();
  run("pactl unload-module " + module);

  std::printf("engine CPU while routing (%d s): %.2f %% of one core (target < 1 %%)\n", cpu_seconds,
              100.0 * engine_share);
  std::printf("server CPU: idle %.2f %%, with the engine's streams %.2f %%, with module-loopback "
              "latency_msec=1 %.2f %% (loopback's own cost %.2f %%)\n",
              100.0 * server_idle, 100.0 * server_with_engine, 100.0 * server_loop,
              100.0 * (server_loop - server_idle));
  std::printf("glitches in %d s of routing: %llu underruns, %llu overruns (target 0)\n",
              glitch_seconds,
              static_cast<unsigned long long>(glitches_after.underruns - glitches_before.underruns),
              static_cast<unsigned long long>(glitches_after.overruns - glitches_before.overruns));
  return 0;
}
