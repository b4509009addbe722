/*
 * Checks logging from the filter text to the finished line. Directives are parsed into a filter
 * that gives a level for a target name, and setup applies it to loggers made earlier or later
 * until reset lifts it. That state outlives a single test, so the set-up tests share a fixture
 * that adds its own sink and afterwards removes it and resets. Lines written from a signal handler
 * take another route to standard output and are compared with what the ordinary formatter
 * produces.
 */
#include "base/logging.h"

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>

namespace voxhaven::logging {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

struct FilterCase {
  const char* directives;
  const char* target;
  level_enum expected;
};

TEST(LogFilter, DirectivesGiveEachTargetItsLevel) {
  // A bare level is the default for targets that no directive covers, and without one the default
  // is info. Level names ignore case, and spaces around the parts and a trailing comma are
  // accepted.
  const FilterCase cases[] = {
      {"", "quellora_voxhaven", lv::info},
      {"debug", "quellora_voxhaven::audio::engine", lv::debug},
      {"WARN", "quellora_voxhaven", lv::warn},
      {"off", "quellora_voxhaven", lv::off},
      {"info,quellora_voxhaven::audio::engine=debug", "quellora_voxhaven::audio::engine",
       lv::debug},
      {"info,quellora_voxhaven::audio::engine=debug", "quellora_voxhaven::tray_ui", lv::info},
      // A target covers the targets below it, but not a name that merely starts alike.
      {"error,quellora_voxhaven::audio=trace", "quellora_voxhaven::audio::engine", lv::trace},
      {"error,quellora_voxhaven::audio=trace", "quellora_voxhaven::audiox", lv::err},
      {"error,quellora_voxhaven::audio=trace", "quellora_voxhaven", lv::err},
      // The most specific target wins whatever the order.
      {"quellora_voxhaven::audio::engine=warn,quellora_voxhaven=debug",
       "quellora_voxhaven::audio::engine", lv::warn},
      {"quellora_voxhaven=debug,quellora_voxhaven::audio::engine=warn",
       "quellora_voxhaven::hotkeys", lv::debug},
      {" warn , quellora_voxhaven = error ,", "quellora_voxhaven", lv::err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->level_for(c.target), c.expected) << c.target;
  }
}

TEST(LogFilter, AnyMalformedDirectiveRejectsTheWhole) {
  // A word without "=" must be a level, so a target name alone is refused. One bad part discards
  // the good ones beside it.
  for (const char* bad : {"verbose", "quellora_voxhaven", "info,quellora_voxhaven=loud", "=debug",
                          "quellora_voxhaven=", "info,a=b=c", "info,my target=debug", "::x=info",
                          "quellora_voxhaven[span]=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    // The fallback is plain info for the whole variable, so "=debug" does not leave debug switched
    // on.
    EXPECT_EQ(filter_from_variable(bad).level_for("quellora_voxhaven::audio::engine"), lv::info)
        << bad;
  }
}

TEST(LogFilter, VariableFallsBackToInfo) {
  EXPECT_EQ(filter_from_variable(nullptr).level_for("quellora_voxhaven"), lv::info);
  // The stray byte makes the text invalid UTF-8, so the value is refused and not read as "debug".
  EXPECT_EQ(filter_from_variable("debug\xff").level_for("quellora_voxhaven"), lv::info);
  EXPECT_EQ(filter_from_variable("debug").level_for("quellora_voxhaven"), lv::debug);
}

// The content does not matter, so "0" turns colour off just as "1" does. A lone \xc3 is an
// incomplete UTF-8 sequence and counts as if nothing were set.
TEST(LogColour, OnlyANonEmptyUnicodeNoColorTurnsItOff) {
  EXPECT_TRUE(colour_from_no_color(nullptr));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_TRUE(colour_from_no_color("\xc3"));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("0"));
}

// Formats one message at a fixed time, so the result can be compared as exact text. The 567
// microseconds show that the fraction is padded to six digits.
std::string format_line(bool colour, level_enum lvl, const char* target, const char* text) {
  // 2024-05-01T12:03:04.000567Z
  const auto time = spdlog::log_clock::time_point(std::chrono::seconds(1714564984) +
                                                  std::chrono::microseconds(567));
  const spdlog::details::log_msg msg(time, spdlog::source_loc{}, target, lvl, text);
  spdlog::memory_buf_t out;
  make_line_formatter(colour)->format(msg, out);
  // The buffer has no terminating NUL, so its size has to be passed along.
  return {out.data(), out.size()};
}

TEST(LogLine, ShowsUtcTimeLevelTargetAndMessage) {
  // Level names are padded on the left to five characters, which is why INFO follows two spaces
  // and ERROR one. With colour, the padding lies inside the yellow sequence, and the time and
  // target are dimmed.
  EXPECT_EQ(format_line(false, lv::info, "quellora_voxhaven", "Crash report written to /x"),
            "2024-05-01T12:03:04.000567Z  INFO quellora_voxhaven: Crash report written to /x\n");
  EXPECT_EQ(format_line(false, lv::err, "quellora_voxhaven::crash_report", "boom"),
            "2024-05-01T12:03:04.000567Z ERROR quellora_voxhaven::crash_report: boom\n");
  EXPECT_EQ(format_line(true, lv::warn, "quellora_voxhaven", "careful"),
            "\x1b[2m2024-05-01T12:03:04.000567Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mquellora_voxhaven:\x1b[0m careful\n");
}

class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    // The pattern is name, level and text without a time, so captured lines can be compared
    // exactly. The level appears under spdlog's own name, "warning" and not "WARN".
    sink_->set_pattern("%n %l %v");
    add_sink(sink_);
  }
  void TearDown() override {
    // The sink writes into lines_, which is destroyed with the fixture while loggers may live on.
    // It must be detached first, or a later message would reach a dead stream.
    remove_sink(sink_);
    reset();
  }
  std::ostringstream lines_;
  // Declared after lines_, so the fixture releases its hold on the sink before the stream it
  // refers to goes away.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(LogSetup, FilterReachesLoggersCreatedBeforeAndAfter) {
  // Fetched before setup on purpose: the new level has to reach a logger that is already held. It
  // has no directive of its own and falls under the bare warn.
  const auto before = logger("quellora_voxhaven::logging_test::before");
  setup(Config{.colour = false,
               .filter = *Filter::parse("warn,quellora_voxhaven::logging_test::after=debug")});
  const auto after = logger("quellora_voxhaven::logging_test::after");
  before->info("dropped");
  before->warn("kept");
  after->debug("kept too");
  after->trace("dropped");
  EXPECT_EQ(lines_.str(),
            "quellora_voxhaven::logging_test::before warning kept\n"
            "quellora_voxhaven::logging_test::after debug kept too\n");
}

TEST_F(LogSetup, ResetLetsEverythingThroughAgain) {
  const auto log = logger("quellora_voxhaven::logging_test::reset");
  setup(Config{.colour = false, .filter = Filter::info()});
  log->debug("dropped");
  reset();
  // The logger fetched before setup is used again, so reset has to lift the level on existing
  // loggers.
  log->debug("kept");
  EXPECT_EQ(lines_.str(), "quellora_voxhaven::logging_test::reset debug kept\n");
}

// The fatal-signal path writes its lines itself; they must read like the others,
// follow the filter, and appear only once set-up has put standard output in place.
// It works from a copy made beforehand, so each set-up below takes a fresh copy.
TEST_F(LogSetup, LinesFromASignalHandlerLookLikeTheOthers) {
  // Real lines carry the current time, so the stamp is swapped for the fixed one that format_line
  // uses. It matches between colour codes as well.
  const auto stamp = std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  const auto written = [&](level_enum lvl, const char* text) {
    // The copy keeps the settings of the moment it is made, so it is taken inside the helper,
    // after whichever setup came last.
    const auto log = signal_logger("quellora_voxhaven::logging_test::signal");
    ::testing::internal::CaptureStdout();
    write_line_from_signal(log, lvl, text);
    return std::regex_replace(::testing::internal::GetCapturedStdout(), stamp,
                              "2024-05-01T12:03:04.000567Z");
  };
  // The fixture adds a sink but does not call setup, so even an error gives no output here.
  EXPECT_EQ(written(lv::err, "before set-up"), "");
  setup(Config{.colour = false,
               .filter = *Filter::parse("info,quellora_voxhaven::logging_test::signal=warn")});
  EXPECT_EQ(written(lv::err, "boom"),
            format_line(false, lv::err, "quellora_voxhaven::logging_test::signal", "boom"));
  // This target is held at warn by its own directive, although the default is info.
  EXPECT_EQ(written(lv::info, "dropped"), "");
  setup(Config{.colour = true, .filter = Filter::info()});
  EXPECT_EQ(written(lv::warn, "careful"),
            format_line(true, lv::warn, "quellora_voxhaven::logging_test::signal", "careful"));
  EXPECT_TRUE(lines_.str().empty()) << "added destinations do not see these lines";
}

}  // namespace
}  // namespace voxhaven::logging
