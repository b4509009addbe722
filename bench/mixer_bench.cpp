// The mixer per output block against a minimal kernel over the same data: feed and
// drain two mono buffers, blend them with a fixed factor, write every channel and sum
// the squares. Prints the mixer/baseline ratio per block size after the runs. Also
// times the input callback per block for each capture format.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/input_callback.h"
#include "engine/mixer.h"

namespace {

using namespace voxhaven::audio;

constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kBlockSizes[] = {128, 480, 1024};

std::vector<float> test_signal(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = scale * static_cast<float>((i * 37) % 200) / 100.0f - scale;
  return v;
}

void feed(SharedRing& ring, const std::vector<float>& samples) {
  std::lock_guard lock(ring.mutex);
  ring.ring.push(samples);
}

// Both microphones connected and the priority one talking: the gate is open and the
// mix settles on the priority microphone, the usual state while someone speaks.
void mixer_block(benchmark::State& state, std::size_t frames) {
  auto priority = std::make_shared<SharedRing>();
  auto fallback = std::make_shared<SharedRing>();
  auto mixer = std::make_shared<SharedMixerState>();
  auto config = std::make_shared<LiveConfig>();
  auto status = std::make_shared<SharedStatus>();
  mixer->state = make_mixer_state(EngineConfig{}, Clock::now());
  status->priority_connected = true;
  status->secondary_connected = true;
  status->priority_level = 0.2f;
  status->secondary_level = 0.1f;
  const std::vector<float> p = test_signal(frames, 0.4f);
  const std::vector<float> s = test_signal(frames, 0.3f);
  std::vector<float> block(frames * kChannels);
  MixScratch scratch;
  const Clock::time_point now = Clock::now();
  for (auto _ : state) {
    feed(*priority, p);
    feed(*fallback, s);
    mix_output_block(block, kChannels, *priority, *fallback, *mixer, *config, *status, now,
                     scratch);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}

void baseline_block(benchmark::State& state, std::size_t frames) {
  const std::vector<float> p = test_signal(frames, 0.4f);
  const std::vector<float> s = test_signal(frames, 0.3f);
  std::vector<float> p_buffer(frames), s_buffer(frames), p_out(frames), s_out(frames);
  std::vector<float> block(frames * kChannels);
  const float factor = 0.75f;
  double level = 0.0;
  for (auto _ : state) {
    std::copy(p.begin(), p.end(), p_buffer.begin());
    std::copy(s.begin(), s.end(), s_buffer.begin());
    std::copy(p_buffer.begin(), p_buffer.end(), p_out.begin());
    std::copy(s_buffer.begin(), s_buffer.end(), s_out.begin());
    double sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
      const float y = s_out[i] * (1.0f - factor) + p_out[i] * factor;
      for (std::size_t c = 0; c < kChannels; ++c) block[i * kChannels + c] = y;
      const double wide = y;
      sum += wide * wide;
    }
    level = sum;
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}

template <class Sample>
void input_block(benchmark::State& state, std::vector<Sample> block) {
  InputCallback cb(std::make_shared<SharedStatus>(), std::make_shared<SharedRing>(), kChannels,
                   true);
  for (auto _ : state) {
    cb.on_input_data(std::span<const Sample>(block));
    benchmark::ClobberMemory();
  }
}

// Keeps the console output and remembers each run's CPU time per iteration by name
// (CPU time: the machines that run this are often shared, and wall time then mostly
// measures the neighbours).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const std::size_t frames : kBlockSizes) {
    const std::string n = std::to_string(frames);
    benchmark::RegisterBenchmark(("baseline/" + n).c_str(), baseline_block, frames);
    benchmark::RegisterBenchmark(("mixer/" + n).c_str(), mixer_block, frames);
  }
  const std::size_t input_samples = 480 * kChannels;
  benchmark::RegisterBenchmark("input_f32/480", input_block<float>,
                               std::vector<float>(input_samples, 0.25f));
  benchmark::RegisterBenchmark("input_i16/480", input_block<std::int16_t>,
                               std::vector<std::int16_t>(input_samples, 8000));
  benchmark::RegisterBenchmark("input_u16/480", input_block<std::uint16_t>,
                               std::vector<std::uint16_t>(input_samples, 40000));

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const std::size_t frames : kBlockSizes) {
    const std::string n = std::to_string(frames);
    const auto mixer = reporter.times.find("mixer/" + n);
    const auto base = reporter.times.find("baseline/" + n);
    if (mixer == reporter.times.end() || base == reporter.times.end() || base->second <= 0.0) {
      continue;
    }
    std::printf("mixer/baseline ratio at %zu frames: %.2f\n", frames, mixer->second / base->second);
  }
  return 0;
}
