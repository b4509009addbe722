// The log lines that say what the program chose: the audio layer, the tray, the
// output's buffer, and the browser opener's answer when xdg-open is missing.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/web_opener.h"
#include "base/os_error.h"
#include "engine/log_text.h"
#include "shell/tray.h"

namespace voxhaven {
namespace {

using audio::AudioLayer;
using audio::BufferSize;

TEST(StartupLog, OutputLineInWordsAndUnits) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    BufferSize buffer;
    const char* text;
  };
  // The time is frames divided by rate: 120 / 48000 is 2.5 ms, and 256 / 44100 is 5.80 ms, shown
  // as 5.8. A whole number loses its decimal, so 96 frames give "2 ms", and one frame, about 0.02
  // ms, rounds to "0 ms". With a rate of 0 there is nothing to divide by, so the time is left out.
  // One channel or one frame takes the singular.
  const Case cases[] = {
      {48000, 2, BufferSize::fixed(120),
       "Output: connected at 48000 Hz, 2 channels, buffer of 120 frames (2.5 ms)"},
      {48000, 2, BufferSize::fixed(96),
       "Output: connected at 48000 Hz, 2 channels, buffer of 96 frames (2 ms)"},
      {44100, 1, BufferSize::fixed(256),
       "Output: connected at 44100 Hz, 1 channel, buffer of 256 frames (5.8 ms)"},
      {48000, 2, BufferSize::fixed(1),
       "Output: connected at 48000 Hz, 2 channels, buffer of 1 frame (0 ms)"},
      {44100, 2, BufferSize::device_default(),
       "Output: connected at 44100 Hz, 2 channels, buffer of the device's default size"},
      {0, 2, BufferSize::fixed(128), "Output: connected at 0 Hz, 2 channels, buffer of 128 frames"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::output_connected_text(c.rate, c.channels, c.buffer), c.text);
  }
}

TEST(StartupLog, AudioLayerNamesTheServerAndItsVersion) {
  struct Case {
    AudioLayer layer;
    const char* name;
    const char* version;
    const char* text;
  };
  // An empty version drops only the version part. When the name is empty too, the line says that
  // no server has answered yet. A name with its own brackets is quoted as it is.
  const Case cases[] = {
      {AudioLayer::NativePipeWire, "pipewire-0", "0.3.65",
       "Audio layer: native PipeWire (server \"pipewire-0\", version 0.3.65)"},
      {AudioLayer::PulseAudio, "pulseaudio", "16.1",
       "Audio layer: PulseAudio (server \"pulseaudio\", version 16.1)"},
      {AudioLayer::PulseAudio, "PulseAudio (on PipeWire 0.3.65)", "15.0.0",
       "Audio layer: PulseAudio (server \"PulseAudio (on PipeWire 0.3.65)\", version 15.0.0)"},
      {AudioLayer::PulseAudio, "pulseaudio", "", "Audio layer: PulseAudio (server \"pulseaudio\")"},
      {AudioLayer::PulseAudio, "", "", "Audio layer: PulseAudio (no sound server answered yet)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::audio_layer_text(c.layer, c.name, c.version), c.text);
  }
}

TEST(StartupLog, TrayInUse) {
  using platform::TrayHost;
  EXPECT_EQ(platform::tray_in_use_text(TrayHost::StatusNotifier),
            "Tray in use: StatusNotifier host");
  EXPECT_EQ(platform::tray_in_use_text(TrayHost::XEmbed), "Tray in use: XEmbed system tray");
  EXPECT_EQ(platform::tray_in_use_text(TrayHost::NotificationArea),
            "Tray in use: notification area");
  // The absent case names both kinds of tray that were looked for; the set-up tests expect this
  // same text in the log.
  EXPECT_EQ(platform::tray_in_use_text(TrayHost::Absent),
            "Tray in use: none (no StatusNotifier host and no XEmbed system tray)");
}

TEST(WebOpener, AMissingXdgOpenIsNamedWithItsPackage) {
  struct Case {
    // Empty means the program was started; a text is the error the spawn function returns.
    std::optional<std::string> spawn_error;
    std::optional<std::string> answer;
  };
  // Only the text for ENOENT is replaced by the advice to install the package. Another error, here
  // EACCES, is passed on unchanged, and success stays success.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {os_error_text(ENOENT),
       "xdg-open was not found; install the package xdg-utils to open web pages"},
      {os_error_text(EACCES), os_error_text(EACCES)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> started;
    auto spawn = [&](const std::string& program,
                     const std::vector<std::string>& args) -> std::expected<void, std::string> {
      // Program and arguments go into one list, recorded before the result is chosen, so the call
      // is checked in the failing cases as well.
      started.push_back(program);
      started.insert(started.end(), args.begin(), args.end());
      if (c.spawn_error) return std::unexpected(*c.spawn_error);
      return {};
    };
    auto opened = open_with_xdg_open("https://example.org/a?b=c", spawn);
    // Exactly one start, with the address as a single argument and its query part unchanged.
    EXPECT_EQ(started, (std::vector<std::string>{"xdg-open", "https://example.org/a?b=c"}));
    if (c.answer) {
      EXPECT_EQ(opened, std::unexpected(*c.answer));
    } else {
      EXPECT_TRUE(opened);
    }
  }
}

}  // namespace
}  // namespace voxhaven
