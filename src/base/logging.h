#pragma once
// Log targets are spdlog loggers named by the module path of the emitting code.
// Every logger writes through one shared sink, so set-up and tests can change the
// destination and format of all of them at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace voxhaven::logging {

inline constexpr std::string_view kApp = "quellora_voxhaven";
inline constexpr std::string_view kEngine = "quellora_voxhaven::audio::engine";
inline constexpr std::string_view kTrayUi = "quellora_voxhaven::tray_ui";
inline constexpr std::string_view kHotkeys = "quellora_voxhaven::hotkeys";
inline constexpr std::string_view kCrashReport = "quellora_voxhaven::crash_report";

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "VOXHAVEN_LOG";

// Which events each target lets through. Directives are separated by commas: a bare
// level ("debug") sets the default, "target=level" sets that target and the targets
// below it ("a::b" covers "a::b::c"). The most specific target directive wins.
class Filter {
 public:
  // The filter of the text, or nothing when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The single directive "info".
  static Filter info();

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

struct Config {
  bool colour = true;
  Filter filter = Filter::info();
};

// Colour stays on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colour_from_no_color(const char* no_color);
// The filter of the variable's value; "info" when it is unset, not UTF-8, or does
// not parse.
Filter filter_from_variable(const char* value);
// Both, read from the process environment.
Config config_from_environment();

// One log line: UTC time stamp, level, target, message, with ANSI colour when asked.
std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour);

// Writes every event to standard output in the line format and applies the filter to
// every logger, existing ones and those created later. Calling it again replaces the
// previous configuration.
void setup(const Config& config);

// What a fatal-signal handler needs to log for one target, as plain bytes: the
// target's name, the least level it lets through and how standard output is set up,
// copied when it is made. The handler touches no logger, which static destruction may
// already have freed.
struct SignalLogger {
  char target[128] = {};
  std::size_t target_size = 0;
  spdlog::level::level_enum threshold = spdlog::level::off;
  int stdout_mode = 0;  // none, plain or colour, as set-up left it
};

// The target's SignalLogger as set-up is now.
SignalLogger signal_logger(std::string_view target);

// For a fatal-signal handler, where nothing may allocate or lock: writes one line in
// the line format straight to standard output, with write(2), when set-up had put the
// standard output in place and the target let `lvl` through when `logger` was made.
// Other destinations (added sinks) do not see the line.
void write_line_from_signal(const SignalLogger& logger, spdlog::level::level_enum lvl,
                            std::string_view text) noexcept;

// Undoes set-up: no more standard output, and every logger lets everything through.
void reset();

// The logger of a target, created on first use. Safe from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Adds or removes a destination of every logger (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace voxhaven::logging
