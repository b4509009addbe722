/*
 * Gives every named logger one shared sink and a level taken from a filter of per-target
 * directives. Set-up attaches a standard output sink with its own line format, stores the filter
 * and applies it to the loggers that already exist; loggers made later look the filter up as they
 * are created. One mutex covers set-up, reset and logger creation, so a new logger cannot slip
 * between the two. For fatal signals, a plain copy of a logger's name, level and output mode is
 * taken beforehand, and lines are then written straight to the descriptor.
 */
#include "base/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/signal_safe_text.h"
#include "base/utf8.h"

namespace voxhaven::logging {

namespace {

namespace level = spdlog::level;

// Loggers made here hold this one sink, so attaching or detaching an output reaches all of them at
// once, including those created earlier.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

// Set-up state. Until set-up runs every logger lets everything through, so tests
// that capture lines see them all.
struct State {
  std::mutex mutex;
  std::optional<Filter> filter;
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;
};

// Built on first use, so a logger requested while other static objects are being initialised finds
// it ready.
State& state() {
  static State s;
  return s;
}

// What the signal path may know of set-up without taking its lock.
enum StdoutMode : int { kNoStdout = 0, kPlain = 1, kColour = 2 };
std::atomic<int> g_stdout_mode{kNoStdout};

level::level_enum level_under(const std::optional<Filter>& filter, std::string_view target) {
  return filter ? filter->level_for(target) : level::trace;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Blank text has no last character to find either, so it returns early with an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::optional<level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 are where char is signed.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return level::trace;
  if (lower == "debug") return level::debug;
  if (lower == "info") return level::info;
  if (lower == "warn") return level::warn;
  if (lower == "error") return level::err;
  if (lower == "off") return level::off;
  return std::nullopt;
}

// Accepts names such as "net::tcp". A colon at either end is refused, since such a name could not
// match whole segments in covers().
bool is_target(std::string_view text) {
  if (text.empty() || text.front() == ':' || text.back() == ':') return false;
  return std::ranges::all_of(
      text, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// Matches whole "::" segments only: "net" covers "net" and "net::tcp" but not "network".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// INFO and WARN carry a leading space so that each name is five characters wide and the columns
// line up. Levels above warn all read ERROR.
std::string_view level_name(level::level_enum lvl) {
  switch (lvl) {
    case level::trace: return "TRACE";
    case level::debug: return "DEBUG";
    case level::info: return " INFO";
    case level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(level::level_enum lvl) {
  switch (lvl) {
    case level::trace: return "\x1b[35m";
    case level::debug: return "\x1b[34m";
    case level::info: return "\x1b[32m";
    case level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    constexpr std::string_view dim = "\x1b[2m";
    constexpr std::string_view reset = "\x1b[0m";
    const auto out = std::back_inserter(dest);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const auto stamp = time_stamp(msg.time);
    if (colour_) {
      fmt::format_to(out, "{}{}{} {}{}{} {}{}:{} {}\n", dim, stamp, reset, level_colour(msg.level),
                     level_name(msg.level), reset, dim, target, reset, text);
    } else {
      fmt::format_to(out, "{} {} {}: {}\n", stamp, level_name(msg.level), target, text);
    }
  }

  // spdlog clones a formatter when it hands it to several sinks; the colour choice is the only
  // state to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  // RFC 3339 in UTC with microseconds, e.g. 2024-05-01T12:00:00.000123Z.
  static std::string time_stamp(spdlog::log_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // Rounds down and not towards zero, so the microseconds stay between 0 and 999999 even for a
    // time before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm utc{};
    gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  }

  bool colour_;
};

}  // namespace

// Reads a comma-separated list such as "info, net = debug": a bare level sets the default, and
// "target=level" adds a rule. Empty items are skipped, but one malformed item makes the whole
// result empty.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const auto comma = directives.find(',');
    // Without a comma the count is npos, so substr takes all that is left and the loop ends after
    // this item.
    const auto directive = trim(directives.substr(0, comma));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        const auto lvl = parse_level(directive);
        if (!lvl) return std::nullopt;
        filter.default_level_ = *lvl;
      } else {
        const auto target = trim(directive.substr(0, eq));
        // Only the first "=" splits, so "net=debug=x" looks for a level called "debug=x" and is
        // refused.
        const auto lvl = parse_level(trim(directive.substr(eq + 1)));
        if (!is_target(target) || !lvl) return std::nullopt;
        filter.targets_.emplace_back(target, *lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::info() { return Filter{}; }

// With "info,net=debug,net::tcp=trace", the target net::tcp::v4 gets trace, net::udp gets debug
// and disk gets info.
level::level_enum Filter::level_for(std::string_view target) const {
  // The longest matching target wins; among equals, the later directive.
  std::size_t best_length = 0;
  auto best = default_level_;
  for (const auto& [name, lvl] : targets_) {
    // The >= lets a later rule of the same length win, so "net=debug,net=warn" gives warn.
    // Covering names of equal length are the same name.
    if (covers(name, target) && name.size() >= best_length) {
      best_length = name.size();
      best = lvl;
    }
  }
  return best;
}

// Colour is turned off only by a value that is non-empty and valid UTF-8; anything else counts as
// not set.
bool colour_from_no_color(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !utf8::is_valid(no_color);
}

// Falls back to the info filter as a whole: one bad directive also discards the good ones beside
// it.
Filter filter_from_variable(const char* value) {
  if (value == nullptr || !utf8::is_valid(value)) return Filter::info();
  return Filter::parse(value).value_or(Filter::info());
}

Config config_from_environment() {
  return Config{.colour = colour_from_no_color(std::getenv("NO_COLOR")),
                .filter = filter_from_variable(std::getenv(kFilterVariable))};
}

std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour) {
  return std::make_unique<LineFormatter>(colour);
}

// May be called again: the new sink and filter take the place of the old ones, while sinks
// attached through add_sink stay.
void setup(const Config& config) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(make_line_formatter(config.colour));
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Without this a second set-up would leave two standard output sinks, and every line would
  // appear twice.
  if (s.stdout_sink) shared_sink()->remove_sink(s.stdout_sink);
  s.stdout_sink = sink;
  shared_sink()->add_sink(sink);
  s.filter = config.filter;
  g_stdout_mode.store(config.colour ? kColour : kPlain);
  // Loggers that exist already took their level from the earlier state, so each is given its new
  // one here.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& each) {
    each->set_level(config.filter.level_for(each->name()));
  });
}

// Goes back to the state before set-up: no standard output, and every registered logger at trace.
// Sinks attached through add_sink are kept.
void reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.stdout_sink) shared_sink()->remove_sink(s.stdout_sink);
  s.stdout_sink.reset();
  s.filter.reset();
  g_stdout_mode.store(kNoStdout);
  spdlog::apply_all(
      [](const std::shared_ptr<spdlog::logger>& each) { each->set_level(level::trace); });
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  // Held from the lookup to the registration. Otherwise two threads could both miss the same name,
  // and spdlog throws when a name is registered twice.
  std::lock_guard lock(s.mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, shared_sink());
  created->set_level(level_under(s.filter, name));
  spdlog::register_logger(created);
  return created;
}

// Call this in normal code, ahead of any signal, because it takes locks and may allocate. The copy
// is fixed: a later setup() or reset() does not change its level or output mode.
SignalLogger signal_logger(std::string_view target) {
  const auto log = logger(target);
  SignalLogger out;
  const std::string& name = log->name();
  // A name longer than the fixed array is cut to fit; the stored size marks its end, as no
  // terminator is added.
  out.target_size = std::min(name.size(), sizeof out.target);
  std::copy_n(name.data(), out.target_size, out.target);
  out.threshold = log->level();
  out.stdout_mode = g_stdout_mode.load();
  return out;
}

// Mirrors the layout of LineFormatter without spdlog or fmt, so a change to one format has to be
// made in the other too.
void write_line_from_signal(const SignalLogger& logger, level::level_enum lvl,
                            std::string_view text) noexcept {
  const int mode = logger.stdout_mode;
  // Repeats the level check by hand, since the line does not pass through a logger. The mode is
  // kNoStdout when the copy was taken before set-up, and then nothing is written.
  if (mode == kNoStdout || lvl < logger.threshold || lvl == level::off) return;
  static signal_safe::FixedText<8192> line;  // the signal path lets one thread in at a time
  line.clear();
  const std::string_view target(logger.target, logger.target_size);
  signal_safe::FixedText<40> stamp;
  signal_safe::append_log_stamp(stamp, signal_safe::utc_now());
  if (mode == kColour) {
    line.append("\x1b[2m").append(stamp.view()).append("\x1b[0m ").append(level_colour(lvl));
    line.append(level_name(lvl)).append("\x1b[0m \x1b[2m").append(target).append(":\x1b[0m ");
  } else {
    line.append(stamp.view())
        .append(' ')
        .append(level_name(lvl))
        .append(' ')
        .append(target)
        .append(": ");
  }
  line.append(text).append('\n');
  // Goes straight to the descriptor, so sinks attached through add_sink do not see this line.
  signal_safe::write_all(STDOUT_FILENO, line.view());
}

// The sink receives only lines that passed their logger's level, so a filter from setup() limits
// it as well.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  shared_sink()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  shared_sink()->remove_sink(sink);
}

}  // namespace voxhaven::logging
