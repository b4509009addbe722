// A program whose input callback faults on the sound server's thread, for the crash
// report tests. Usage: callback_fault_child pulse|pipewire
// It installs the crash hook as the program does, opens "Desk Microphone" on the
// server's own host and writes through a null pointer in the first block it gets.
// Exit status 0: the callback never ran within 30 s (or the fault did not end it).

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/crash_report.h"
#include "base/logging.h"
#include "engine/host.h"
#include "platform/pipewire/pipewire_host.h"
#include "platform/pulse/pulse_host.h"

using namespace voxhaven;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  logging::setup({.colour = false, .filter = logging::Filter::info()});
  crash_report::set_app_version("0.1.3");
  crash_report::install_crash_hook();
  // The threads the sound-server libraries start inherit this mask: every signal
  // blocked, as the servers' own threads have it whatever thread made them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const bool pipewire = std::string_view(argv[1]) == "pipewire";
  auto host = pipewire ? audio::make_pipewire_host({.min_buffer_frames = 120})
                       : audio::make_pulse_host({.min_buffer_frames = 120});
  auto devices = host->input_devices();
  if (!devices) return 4;
  audio::DevicePtr mic;
  for (auto& d : *devices)
    if (d->name() == "Desk Microphone") mic = d;
  if (!mic) return 5;
  auto stream = mic->build_input_stream(
      {1, 48000, audio::BufferSize::fixed(240)}, audio::SampleFormat::F32,
      [](audio::InputBlock) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      [](const std::string&) {});
  if (!stream || !(*stream)->play()) return 6;
  // The first input block ends the process by the fault; returning means none came.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 0;
}
