/*
 * Follows a crash report from fault to disk. A payload and location are joined into a message, the
 * message is cut and then stripped of secrets, the report becomes compact JSON, and the JSON goes
 * into a private folder before the upload stub logs what it would send. The early tests take these
 * steps one at a time, and the CapturedLog tests run them together through write_crash_report.
 * Those tests steer the code through environment variables and compare the exact log text, so they
 * depend on process-wide state that has to be set before the call.
 */
#include "base/crash_report.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace voxhaven::crash_report {
namespace {

using std::chrono::system_clock;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// The count is in units, not bytes: a two-byte character repeated 4000 times gives 8000 bytes but
// 4000 characters, which is the difference the cut tests rely on.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Compares the whole string, so a changed member order or an added space fails here even though
// the JSON would still mean the same.
TEST(CrashReport, JsonHasSevenMembersInKeyOrderCompact) {
  const Report report{.app_version = "0.1.3",
                      .message = "boom @ src/x.cpp:12:5",
                      .timestamp = "2024-05-01T12:03:04.5+00:00"};
  EXPECT_EQ(
      report_json(report),
      R"({"app_version":"0.1.3","arch":"x86_64","kind":"panic","message":"boom @ src/x.cpp:12:5",)"
      R"("os":"linux","timestamp":"2024-05-01T12:03:04.5+00:00","upload":"stub_disabled"})");
}

TEST(CrashReport, JsonEscapesControlsAndKeepsUnicode) {
  const Report report{.app_version = std::nullopt,
                      .message = "q\"b\\ \b\f\n\r\t\x01\x1f \xc3\xa9\xf0\x9f\x8e\xa4",
                      .timestamp = "t"};
  const std::string json = report_json(report);
  // A report without a version still carries the member, with "unknown" as its value.
  EXPECT_NE(json.find(R"("app_version":"unknown")"), std::string::npos);
  // The expected text is split in two because a raw literal keeps the JSON escapes as typed, while
  // the UTF-8 bytes need an ordinary literal for their hex escapes to be turned into bytes.
  EXPECT_NE(json.find(R"("message":"q\"b\\ \b\f\n\r\t\u0001\u001f )"
                      "\xc3\xa9\xf0\x9f\x8e\xa4\""),
            std::string::npos)
      << json;
}

TEST(CrashReport, MessageJoinsPayloadAndLocation) {
  // The two halves fall back independently: a missing payload becomes "unknown panic payload" and
  // a missing location becomes "unknown", with the separator kept in both cases.
  const struct {
    FaultInfo fault;
    const char* expected;
  } cases[] = {
      {{"T", FaultLocation{"src/f.cpp", 12, 5}}, "T @ src/f.cpp:12:5"},
      {{std::nullopt, FaultLocation{"a.cpp", 1, 2}}, "unknown panic payload @ a.cpp:1:2"},
      {{"disk on fire", std::nullopt}, "disk on fire @ unknown"},
      {{std::nullopt, std::nullopt}, "unknown panic payload @ unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_message(c.fault), c.expected);
}

TEST(CrashReport, CutKeepsWholeCharacters) {
  // The limit is 4000 characters, whatever their width in bytes. In the mixed case, one "a" and
  // 4000 four-byte characters make 4001, so the "a" and 3999 of the others stay. A cut at a fixed
  // byte offset could split a character and leave ill-formed text.
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {repeat("a", 5000), repeat("a", 4000)},
      {repeat("a", 4000), repeat("a", 4000)},
      {repeat("\xc3\xa9", 4000), repeat("\xc3\xa9", 4000)},
      {repeat("\xc3\xa9", 4001), repeat("\xc3\xa9", 4000)},
      {repeat("\xe2\x82\xac", 4001), repeat("\xe2\x82\xac", 4000)},
      {repeat("\xf0\x9f\x8e\xa4", 4001), repeat("\xf0\x9f\x8e\xa4", 4000)},
      {"a" + repeat("\xf0\x9f\x8e\xa4", 4000), "a" + repeat("\xf0\x9f\x8e\xa4", 3999)},
      // Ill-formed bytes count as one replacement character each.
      {"ok\xff\xc3", "ok\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Shows just the first 16 bytes on failure, since the messages run to thousands of characters.
    EXPECT_EQ(cut_message(c.message), c.expected) << c.message.substr(0, 16);
  }
}

TEST(CrashReport, RedactsBearerTokensAndAccessTokens) {
  // A bearer token runs up to the next whitespace, so "t;" loses its semicolon too, and in "Bearer
  // Bearer x" the second word is taken as the token and x stays. An access_token value also ends
  // at a quote, comma, ampersand or closing brace, which keeps the surrounding JSON or query
  // string intact. Both markers are case-sensitive, and a marker with no value directly after it
  // is left as it was.
  const struct {
    const char* message;
    const char* expected;
  } cases[] = {
      {"auth Bearer abc.def-1 failed", "auth Bearer [redacted] failed"},
      {"Bearer x Bearer y\tend", "Bearer [redacted] Bearer [redacted]\tend"},
      {"Bearer  two spaces", "Bearer  two spaces"},
      {"ends with Bearer ", "ends with Bearer "},
      {"bearer lower", "bearer lower"},
      {"Bearer tok\xc2\xa0"
       "after",
       "Bearer [redacted]\xc2\xa0"
       "after"},  // U+00A0 is whitespace
      {"Bearer Bearer x", "Bearer [redacted] x"},
      {"?access_token=abc123&x=1", "?access_token=[redacted]&x=1"},
      {R"({"access_token": "s3cr3t", "b": 1})", R"({"access_token": "[redacted]", "b": 1})"},
      {"access_token:'v';access_token=w,access_token=z}",
       "access_token:'[redacted]';access_token=[redacted],"
       "access_token=[redacted]}"},
      {"access_token= &next", "access_token= &next"},
      {"access_token", "access_token"},
      {"ACCESS_TOKEN=v", "ACCESS_TOKEN=v"},
      {"Bearer access_token=v", "Bearer [redacted]"},
      {"h: Bearer t; access_token=v end", "h: Bearer [redacted] access_token=[redacted] end"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.message), c.expected) << c.message;
}

TEST(CrashReport, CutComesBeforeRedaction) {
  // 3995 letters leave room for five more characters, " Bear". The marker is broken, so redaction
  // finds nothing to replace, but the secret itself has already been cut away.
  const std::string beyond = repeat("a", 3995) + " Bearer secret";
  EXPECT_EQ(redact_secrets(cut_message(beyond)), repeat("a", 3995) + " Bear");
  // The prefix is 14 characters, so the cut keeps 3986 of the 3990 letters. Replacing the
  // six-character secret with the ten of "[redacted]" then brings the total to 4004.
  const std::string inside = "Bearer secret " + repeat("a", 3990);
  const std::string redacted = redact_secrets(cut_message(inside));
  EXPECT_EQ(redacted, "Bearer [redacted] " + repeat("a", 3986));  // may exceed 4000 characters
}

TEST(CrashReport, TimesInFileNameAndTimestamp) {
  const auto base =
      system_clock::time_point(std::chrono::seconds(1714564984));  // 2024-05-01T12:03:04Z
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The name has whole seconds and drops the fraction instead of rounding: 999 ms past :04 is
  // still :04.
  EXPECT_EQ(report_file_name(base + milliseconds(999)), "crash-20240501T120304Z.json");
  // The fraction is left out when zero and otherwise takes three, six or nine digits, the shortest
  // of these that loses nothing. So 500 ms prints as .500, while 123450 microseconds needs six
  // digits and keeps its trailing zero.
  const struct {
    system_clock::time_point time;
    const char* expected;
  } cases[] = {
      {base, "2024-05-01T12:03:04+00:00"},
      {base + milliseconds(500), "2024-05-01T12:03:04.500+00:00"},
      {base + microseconds(1), "2024-05-01T12:03:04.000001+00:00"},
      {base + microseconds(123450), "2024-05-01T12:03:04.123450+00:00"},
      {base + nanoseconds(7), "2024-05-01T12:03:04.000000007+00:00"},
      {system_clock::time_point(std::chrono::seconds(0)), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.time), c.expected);
}

// The signal path builds its report in a fixed buffer; it must read exactly like the
// one the panic path builds.
TEST(CrashReport, FixedBufferJsonMatchesTheReport) {
  // The last case puts quotes, a backslash and a newline in the version as well as the message, so
  // escaping has to agree in both members. It also has the byte 0x7f, which the two builders must
  // treat alike.
  const struct {
    std::optional<std::string> version;
    std::string message;
  } cases[] = {
      {"0.1.3", "fatal signal SIGSEGV @ unknown"},
      {std::nullopt, "fatal signal SIGABRT @ unknown"},
      {"v\"1\\2\n", "q\"b\\ \b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xf0\x9f\x8e\xa4"},
  };
  for (const auto& c : cases) {
    const Report report{
        .app_version = c.version, .message = c.message, .timestamp = "2024-05-01T12:03:04.5+00:00"};
    signal_safe::FixedText<1024> fixed;
    // The fixed-buffer builder takes plain text, so the caller supplies "unknown" for a missing
    // version, whereas report_json fills it in by itself.
    append_report_json(fixed, c.version.value_or("unknown"), c.message, report.timestamp);
    // Checked before the comparison so that a full buffer shows up as such and not just as a text
    // mismatch.
    EXPECT_FALSE(fixed.overflowed());
    EXPECT_EQ(fixed.view(), report_json(report));
  }
}

TEST(CrashReport, ReportFolderIsTheUsersOnly) {
  TempDir home;
  // None of these three levels exists yet, so the function has to create the parents as well.
  const auto folder = home.path() / "a" / "b" / "crash-reports";
  ASSERT_TRUE(make_report_folder(folder.c_str()));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_TRUE(make_report_folder(folder.c_str())) << "an existing folder is fine";
  ::chmod(folder.c_str(), 0755);  // as older releases made it
  // Success on an existing folder is not enough: the call must also tighten its mode from 0755 to
  // 0700, which the second stat confirms.
  EXPECT_TRUE(make_report_folder(folder.c_str()));
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // checks. A plain file can serve neither as the folder nor as its parent, and both calls report
  // false.
  std::ofstream(home.path() / "file") << "x";
  EXPECT_FALSE(make_report_folder((home.path() / "file").c_str()));
  EXPECT_FALSE(make_report_folder((home.path() / "file" / "below").c_str()));
}

// The version is held outside the test and the first value stays, so a test that runs earlier in
// the same process must not set a different one.
TEST(CrashReport, SecondVersionDoesNotReplaceTheFirst) {
  set_app_version("0.1.3");
  set_app_version("9.9.9");
  ASSERT_TRUE(app_version().has_value());
  EXPECT_EQ(*app_version(), "0.1.3");
}

TEST(CrashUploadStub, OnlyOneOrTrueInAnyCaseTurnItOn) {
  for (const char* on : {"1", "true", "TRUE", "True", "tRuE"})
    EXPECT_TRUE(upload_requested(on)) << on;
  // The whole value has to match: surrounding spaces, a leading zero or an extra letter leave the
  // upload off, and so does a byte that is not valid UTF-8.
  for (const char* off : {"yes", "01", " 1", "", "0", "true ", "truee", "\xff"}) {
    EXPECT_FALSE(upload_requested(off)) << off;
  }
  // std::getenv returns null for an unset variable, so null has to count as off.
  EXPECT_FALSE(upload_requested(nullptr));
}

// Collects log output in a string so that tests can compare it exactly. The sink writes through a
// reference to lines_, which is why lines_ is declared first and so outlives the fixture's own
// pointer to the sink.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    // Level and text only. A timestamp in the pattern would make exact comparison impossible.
    sink_->set_pattern("%l %v");
    logging::add_sink(sink_);
  }
  // Detaches the sink before lines_ is destroyed. A sink left registered would write to a dead
  // stream on the next log call.
  void TearDown() override { logging::remove_sink(sink_); }
  std::string lines() const { return lines_.str(); }

  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(CapturedLog, UploadStubNamesSizeAndEndpointOrWarns) {
  // The switch is looked at first: when it is unset or "yes", nothing is logged even though an
  // endpoint is given. Once it is on, an endpoint that is unset, empty or not valid UTF-8 leads to
  // the same warning.
  const struct {
    std::optional<std::string> upload;
    std::optional<std::string> endpoint;
    const char* expected;
  } cases[] = {
      {std::nullopt, "https://example.invalid/c", ""},
      {"yes", "https://example.invalid/c", ""},
      {"TRUE", "https://example.invalid/c",
       "info Crash upload stub: would POST 8 bytes to https://example.invalid/c\n"},
      {"1", "",
       "warning QUELLORA_CRASH_UPLOAD set but QUELLORA_CRASH_ENDPOINT missing; report kept local "
       "only\n"},
      {"1", std::nullopt,
       "warning QUELLORA_CRASH_UPLOAD set but QUELLORA_CRASH_ENDPOINT missing; report kept local "
       "only\n"},
      {"1", "\xff",
       "warning QUELLORA_CRASH_UPLOAD set but QUELLORA_CRASH_ENDPOINT missing; report kept local "
       "only\n"},
  };
  for (const auto& c : cases) {
    // Clears the text of the previous case, as the stream lives for the whole test.
    lines_.str("");
    ScopedEnv upload("QUELLORA_CRASH_UPLOAD", c.upload);
    ScopedEnv endpoint("QUELLORA_CRASH_ENDPOINT", c.endpoint);
    run_upload_stub("{\"\xc3\xa9\":1}");  // 8 bytes, 7 characters
    EXPECT_EQ(lines(), c.expected);
  }
}

TEST_F(CapturedLog, ReportIsWrittenIntoTheDataFolder) {
  TempDir home;
  // Points the data folder into the temporary directory, so the report does not land in the real
  // user's configuration.
  ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  ScopedEnv upload("QUELLORA_CRASH_UPLOAD", "1");
  ScopedEnv endpoint("QUELLORA_CRASH_ENDPOINT", "https://example.invalid/c");
  // Taken before the write because the report reads the clock itself. The write may cross into the
  // next second, so the name is accepted for this second or the one after.
  const auto before = system_clock::now();
  const auto path =
      write_crash_report(FaultInfo{"token Bearer abc", FaultLocation{"src/x.cpp", 3, 9}});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->parent_path(), home.path() / "quellora-voxhaven" / "crash-reports");
  const auto name = path->filename().string();
  EXPECT_TRUE(name == report_file_name(before) ||
              name == report_file_name(before + std::chrono::seconds(1)))
      << name;

  const std::string text = read_file(*path);
  const auto report = nlohmann::json::parse(text);
  // The token is gone from the stored file, while the location appended after it survives, because
  // the space before "@" ends the token.
  EXPECT_EQ(report["message"], "token Bearer [redacted] @ src/x.cpp:3:9");
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report.size(), 7U);
  // The report line comes before the stub's line, and the byte count equals the size of the file
  // just read, so the stub is given the same text that was stored.
  EXPECT_EQ(lines(), "error Crash report written to " + path->string() +
                         "\ninfo Crash upload stub: would POST " + std::to_string(text.size()) +
                         " bytes to https://example.invalid/c\n");
}

TEST_F(CapturedLog, UnwritableFolderLogsNothing) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  ScopedEnv upload("QUELLORA_CRASH_UPLOAD", "1");
  std::filesystem::create_directories(home.path() / "quellora-voxhaven");
  // A plain file takes the folder's name, so the folder cannot be made. The upload is switched on
  // to show that a failed write also stops before the stub.
  std::ofstream(home.path() / "quellora-voxhaven" / "crash-reports") << "not a folder";
  EXPECT_FALSE(write_crash_report(FaultInfo{"boom", std::nullopt}).has_value());
  EXPECT_EQ(lines(), "");
}

TEST_F(CapturedLog, UnwritableFileLogsNothing) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  ScopedEnv upload("QUELLORA_CRASH_UPLOAD", "1");
  // Occupy every name of the next few seconds, so creating the file fails.
  const auto folder = home.path() / "quellora-voxhaven" / "crash-reports";
  const auto now = system_clock::now();
  for (int s = 0; s < 5; ++s) {
    // Directories take each copy number up to kMaxReportCopies, so no free name is left. Five
    // seconds are covered because the clock may move on before the write.
    for (unsigned copy = 1; copy <= kMaxReportCopies; ++copy)
      std::filesystem::create_directories(folder /
                                          report_file_name(now + std::chrono::seconds(s), copy));
  }
  EXPECT_FALSE(write_crash_report(FaultInfo{"boom", std::nullopt}).has_value());
  EXPECT_EQ(lines(), "");
}

TEST(ReportFileName, LaterCopiesOfASecondCarryTheirNumber) {
  const auto base = system_clock::time_point(std::chrono::seconds(1714564984));
  // The first copy has no suffix and numbering starts at 2, so an ordinary report keeps the plain
  // name.
  EXPECT_EQ(report_file_name(base, 1), "crash-20240501T120304Z.json");
  EXPECT_EQ(report_file_name(base, 2), "crash-20240501T120304Z-2.json");
  EXPECT_EQ(report_file_name(base, 17), "crash-20240501T120304Z-17.json");
}

// A second report in the same second used to replace the first.
TEST_F(CapturedLog, ReportOfTheSameSecondKeepsTheEarlierOne) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", home.path().string());
  const auto folder = home.path() / "quellora-voxhaven" / "crash-reports";
  std::filesystem::create_directories(folder);
  // The first report's name for each of the next few seconds is taken already.
  const auto now = system_clock::now();
  for (int s = 0; s < 5; ++s)
    std::ofstream(folder / report_file_name(now + std::chrono::seconds(s))) << "earlier";
  const auto first = write_crash_report(FaultInfo{"one", std::nullopt});
  // Gets "-3" if it falls in the same second as the first report, or "-2" of the next second if
  // the clock has moved on. The test therefore asks only that the two paths differ.
  const auto second = write_crash_report(FaultInfo{"two", std::nullopt});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().ends_with("Z-2.json")) << *first;
  EXPECT_EQ(nlohmann::json::parse(read_file(*first))["message"], "one @ unknown");
  EXPECT_EQ(nlohmann::json::parse(read_file(*second))["message"], "two @ unknown");
  // The older files must keep their content, which shows that a taken name is skipped and not
  // opened for writing.
  for (int s = 0; s < 5; ++s)
    EXPECT_EQ(read_file(folder / report_file_name(now + std::chrono::seconds(s))), "earlier");
}

}  // namespace
}  // namespace voxhaven::crash_report
