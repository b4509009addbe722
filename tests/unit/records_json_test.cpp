/*
 * Pins down the exact JSON text written for settings, status and device records, and what reading
 * such JSON yields. Written text is compared character for character, so key order, spacing and
 * number form are part of the contract. Reading has two routes with different rules:
 * app_config_from_text works on raw text and meets keys in text order, repeats included, while the
 * *_from_argument functions take an already parsed nlohmann::json value, whose keys are sorted and
 * unique. Both return either a value or an error message, and the failure tables check that
 * message word for word.
 */
#include "settings/records_json.h"

#include <bit>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace voxhaven {
namespace {

using audio::ActiveSource;
using audio::DeviceInfo;
using audio::EngineConfig;
using audio::EngineStatus;

// Two-space indent and no newline after the last brace. Floats keep a fraction even when whole
// (1.0), while the millisecond counts are plain integers. A 32-bit 0.02 must print as 0.02;
// widened to 64 bits first it would come out as 0.0199999995....
const char* const kDefaultSettings = R"({
  "engine": {
    "priority_input_id": "",
    "secondary_input_id": "",
    "output_id": "",
    "threshold": 0.02,
    "hold_ms": 150,
    "crossfade_ms": 5,
    "output_gain": 1.0,
    "exclusive": true,
    "priority_volume": 1.0,
    "secondary_volume": 1.0,
    "output_volume": 1.0,
    "priority_boost_db": 0.0,
    "secondary_boost_db": 0.0,
    "output_boost_db": 0.0
  },
  "start_minimized": true,
  "auto_start_engine": false,
  "start_with_windows": true,
  "minimize_to_tray": true,
  "keybinds": {
    "toggle_engine": "Ctrl+Alt+Shift+M",
    "show_window": "Ctrl+Alt+Shift+I"
  }
})";

// The seven required engine keys with non-default values.
const char* const kEngine =
    R"({"priority_input_id":"Headset Microphone","secondary_input_id":"Desk Microphone",)"
    R"("output_id":"CABLE Input","threshold":0.05,"hold_ms":300,"crossfade_ms":10,"exclusive":false})";

// The same values as kEngine in record form; change the two together. Gain, volumes and boosts are
// absent from kEngine, so they stay at their defaults here.
EngineConfig engine_of_kEngine() {
  EngineConfig engine;
  engine.priority_input_id = "Headset Microphone";
  engine.secondary_input_id = "Desk Microphone";
  engine.output_id = "CABLE Input";
  engine.threshold = 0.05f;
  engine.hold_ms = 300;
  engine.crossfade_ms = 10;
  engine.exclusive = false;
  return engine;
}

// --- writing ---

TEST(RecordsJson, DefaultSettingsInPrettyFormMatchTheListing) {
  EXPECT_EQ(to_pretty_json(AppConfig{}), kDefaultSettings);
}

TEST(RecordsJson, DefaultKeybindsInCompactForm) {
  // toggle_engine stands before show_window, which is not alphabetical, so writing through the
  // key-sorting nlohmann::json would fail here.
  EXPECT_EQ(to_json(default_keybinds()),
            R"({"toggle_engine":"Ctrl+Alt+Shift+M","show_window":"Ctrl+Alt+Shift+I"})");
}

TEST(RecordsJson, CompactSettingsHaveNoWhitespace) {
  AppConfig config;
  config.engine = engine_of_kEngine();
  // Apart from this boost, the optional engine keys hold defaults, and the expected text still
  // lists them: the writer leaves no key out for being at its default.
  config.engine.output_boost_db = 12.5f;
  config.auto_start_engine = true;
  EXPECT_EQ(
      to_json(config),
      R"({"engine":{"priority_input_id":"Headset Microphone","secondary_input_id":"Desk Microphone",)"
      R"("output_id":"CABLE Input","threshold":0.05,"hold_ms":300,"crossfade_ms":10,)"
      R"("output_gain":1.0,"exclusive":false,"priority_volume":1.0,"secondary_volume":1.0,)"
      R"("output_volume":1.0,"priority_boost_db":0.0,"secondary_boost_db":0.0,"output_boost_db":12.5},)"
      R"("start_minimized":true,"auto_start_engine":true,"start_with_windows":true,)"
      R"("minimize_to_tray":true,"keybinds":{"toggle_engine":"Ctrl+Alt+Shift+M",)"
      R"("show_window":"Ctrl+Alt+Shift+I"}})");
}

TEST(RecordsJson, StoppedStatus) {
  // Optional values that are not set are written as null and keep their key, so a reader finds the
  // same keys in a stopped and a running status.
  EXPECT_EQ(to_json(EngineStatus{}),
            R"({"running":false,"active_source":"stopped","priority_level":0.0,)"
            R"("secondary_level":0.0,"output_level":0.0,"priority_gate":false,"error":null,)"
            R"("warning":null,"priority_connected":false,"secondary_connected":false,)"
            R"("output_connected":false,"sample_rate":null,"frames_processed":0})");
}

TEST(RecordsJson, RunningStatusKeepsUtf8FullCountsAndNullsNonFiniteLevels) {
  EngineStatus status;
  status.running = true;
  status.active_source = ActiveSource::Priority;
  status.priority_level = 0.25f;
  // JSON has no spelling for NaN or infinity, so both levels must come out as null and keep the
  // text parseable.
  status.secondary_level = std::numeric_limits<float>::quiet_NaN();
  status.output_level = std::numeric_limits<float>::infinity();
  status.priority_gate = true;
  status.warning = "Output missing — check the device · retrying";
  status.priority_connected = true;
  status.sample_rate = 44100;
  // The first whole number a 64-bit float cannot hold: a count passed through a double would be
  // written as 9007199254740992.
  status.frames_processed = 9007199254740993u;  // 2^53 + 1
  EXPECT_EQ(to_json(status),
            R"({"running":true,"active_source":"priority","priority_level":0.25,)"
            R"("secondary_level":null,"output_level":null,"priority_gate":true,"error":null,)"
            R"("warning":"Output missing — check the device · retrying","priority_connected":true,)"
            R"("secondary_connected":false,"output_connected":false,"sample_rate":44100,)"
            R"("frames_processed":9007199254740993})");
}

TEST(RecordsJson, ActiveSourceNames) {
  EXPECT_EQ(to_json(ActiveSource::Priority), R"("priority")");
  EXPECT_EQ(to_json(ActiveSource::Secondary), R"("secondary")");
  EXPECT_EQ(to_json(ActiveSource::Silence), R"("silence")");
  EXPECT_EQ(to_json(ActiveSource::Stopped), R"("stopped")");
}

// Builds a device whose id equals its name. Without with_config the channel count and sample rate
// stay unset, which the writer shows as null.
DeviceInfo device(std::string name, bool with_config) {
  DeviceInfo info{.id = name,
                  .name = name,
                  .is_default = false,
                  .is_virtual = true,
                  .max_channels = std::nullopt,
                  .sample_rate = std::nullopt};
  if (with_config) {
    info.max_channels = 2;
    info.sample_rate = 48000;
  }
  return info;
}

TEST(RecordsJson, DeviceListsKeepEveryKey) {
  EXPECT_EQ(to_json(std::vector<DeviceInfo>{}), "[]");
  // The second name holds quotes, which have to be escaped in both the id and the name.
  EXPECT_EQ(
      to_json(std::vector<DeviceInfo>{device("CABLE Input", true), device("Mic \"2\"", false)}),
      R"([{"id":"CABLE Input","name":"CABLE Input","is_default":false,"is_virtual":true,)"
      R"("max_channels":2,"sample_rate":48000},)"
      R"({"id":"Mic \"2\"","name":"Mic \"2\"","is_default":false,"is_virtual":true,)"
      R"("max_channels":null,"sample_rate":null}])");
}

TEST(RecordsJson, VbCableStatus) {
  VbCableStatus status;
  status.note = "n";
  status.next_steps = {"one", "two"};
  // An unset path becomes null, but an empty list stays [], so a reader can loop over it without a
  // null check.
  EXPECT_EQ(to_json(status),
            R"({"installed":false,"bundled":false,"setup_path":null,"detected_devices":[],)"
            R"("attribution":"","license_url":"","origin_url":"","note":"n",)"
            R"("next_steps":["one","two"],"awaiting_reboot":false})");
  status.bundled = true;
  status.setup_path = "/opt/x/VBCABLE_Setup_x64.exe";
  status.detected_devices = {"CABLE Input"};
  // Looks for three neighbouring keys only, so this check depends on their order but not on the
  // rest of the record.
  EXPECT_NE(
      to_json(status).find(
          R"("bundled":true,"setup_path":"/opt/x/VBCABLE_Setup_x64.exe","detected_devices":["CABLE Input"])"),
      std::string::npos);
}

TEST(RecordsJson, SetupHints) {
  EXPECT_EQ(to_json(SetupHints{.has_virtual_output = false, .virtual_outputs = {}, .tip = "t"}),
            R"({"has_virtual_output":false,"virtual_outputs":[],"tip":"t"})");
  // Devices nested in the hints take the same form as entries of a device list, nulls included.
  EXPECT_EQ(
      to_json(SetupHints{.has_virtual_output = true,
                         .virtual_outputs = {device("CABLE Input", false)},
                         .tip = "t"}),
      R"({"has_virtual_output":true,"virtual_outputs":[{"id":"CABLE Input","name":"CABLE Input",)"
      R"("is_default":false,"is_virtual":true,"max_channels":null,"sample_rate":null}],"tip":"t"})");
}

// --- reading the settings text ---

TEST(SettingsText, WrittenSettingsReadBackUnchanged) {
  AppConfig config;
  config.engine = engine_of_kEngine();
  // Mixes what must be escaped (quotes, tab, backslash) with what passes as plain UTF-8, to catch
  // a writer and reader that disagree.
  config.engine.priority_input_id = "Gerät \"A\"\t\\ —";
  // 18446744073709551615 needs all 64 bits; a detour through a double would turn it into 2^64,
  // which no longer fits.
  config.engine.hold_ms = std::numeric_limits<std::uint64_t>::max();
  config.engine.output_volume = -0.0f;
  config.engine.priority_boost_db = 1e-30f;
  config.start_minimized = false;
  config.keybinds = {"", "Super+F1"};
  // Both layouts must read back to the same record, so whitespace carries no meaning.
  for (const auto& text : {to_pretty_json(config), to_json(config)}) {
    auto back = app_config_from_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
  }
}

TEST(SettingsText, EngineAloneTakesEveryOtherDefault) {
  // kEngine has just the required keys, so the optional engine keys and everything outside the
  // engine fall back to their defaults.
  auto config = app_config_from_text(std::string(R"({"engine":)") + kEngine + "}");
  ASSERT_TRUE(config) << config.error();
  AppConfig expected;
  expected.engine = engine_of_kEngine();
  EXPECT_EQ(*config, expected);
}

TEST(SettingsText, PositionalForms) {
  // An array stands for a record with its fields in the order they are written. Optional fields
  // missing from the end take their defaults, so an array with the engine alone is enough.
  auto engine_only = app_config_from_text(std::string("[") + kEngine + "]");
  ASSERT_TRUE(engine_only) << engine_only.error();
  AppConfig expected;
  expected.engine = engine_of_kEngine();
  EXPECT_EQ(*engine_only, expected);

  auto with_flags = app_config_from_text(std::string("[") + kEngine + ", false, true]");
  ASSERT_TRUE(with_flags) << with_flags.error();
  // The two flags after the engine land on start_minimized and auto_start_engine, the second and
  // third fields.
  expected.start_minimized = false;
  expected.auto_start_engine = true;
  EXPECT_EQ(*with_flags, expected);

  auto engine_array =
      app_config_from_text(R"({"engine":["a","b","c",1,2,3,0.5,true,1,1,1,0,0,6]})");
  ASSERT_TRUE(engine_array) << engine_array.error();
  EXPECT_EQ(engine_array->engine.threshold, 1.0f);
  EXPECT_EQ(engine_array->engine.output_gain, 0.5f);
  EXPECT_EQ(engine_array->engine.output_boost_db, 6.0f);
}

// One text that must be refused. The name identifies the row when a check fails; the message is
// the full expected error.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* message;
};

// Swaps the first occurrence of replace_from in kEngine and wraps the result as settings text. For
// example, "300" to "150.0" gives "hold_ms":150.0. The piece must occur in kEngine: otherwise find
// returns npos and replace throws std::out_of_range. An empty replacement cuts the piece out.
std::string settings_with_engine(std::string replace_from, std::string replace_to) {
  std::string engine = kEngine;
  engine.replace(engine.find(replace_from), replace_from.size(), replace_to);
  return R"({"engine":)" + engine + "}";
}

TEST(SettingsText, ValuesAreReadWithoutRangeChecks) {
  // Reading checks types, not sensible limits, so a threshold of 7 and a hold of 0 arrive as they
  // are. Code that uses the settings cannot rely on the reader for ranges.
  auto config = app_config_from_text(
      settings_with_engine(R"("threshold":0.05,"hold_ms":300)", R"("threshold":7,"hold_ms":0)"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->engine.threshold, 7.0f);
  EXPECT_EQ(config->engine.hold_ms, 0u);
}

// The kind of a number follows from its spelling: 150.0 and 1e3 count as floating point although
// they are whole, and 18446744073709551616 (2^64) does too, as it no longer fits a u64.
// 3.40282357e38 is refused because it would round past the largest 32-bit float to infinity.
TEST(SettingsText, Failures) {
  const std::string engine = kEngine;
  // For short arrays the length in the message is the index of the first required field that is
  // missing, not the array's size. With six engine elements, index 6 (output_gain) takes its
  // default and index 7 (exclusive) cannot, hence "invalid length 7"; with three, the threshold at
  // index 3 is already missing. In the nesting row the depth limit wins over the type error that
  // the third bracket would cause, where the engine expects its first id.
  const ErrorCase cases[] = {
      {"keybinds half given",
       R"({"engine":)" + engine + R"(,"keybinds":{"toggle_engine":"Ctrl+M"}})",
       "missing field `show_window`"},
      {"engine without exclusive", settings_with_engine(R"(,"exclusive":false)", ""),
       "missing field `exclusive`"},
      {"no engine", R"({"start_minimized":false})", "missing field `engine`"},
      {"hold with fraction", settings_with_engine("300", "150.0"),
       "invalid type: floating point `150.0`, expected u64"},
      {"hold with exponent", settings_with_engine("300", "1e3"),
       "invalid type: floating point `1000.0`, expected u64"},
      {"negative hold", settings_with_engine("300", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"hold beyond u64", settings_with_engine("300", "18446744073709551616"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"null gain", settings_with_engine("0.05,", "0.05,\"output_gain\":null,"),
       "invalid type: null, expected f32"},
      {"threshold as text", settings_with_engine("0.05", "\"0.05\""),
       "invalid type: string \"0.05\", expected f32"},
      {"threshold beyond f32", settings_with_engine("0.05", "3.40282357e38"),
       "invalid value: floating point `3.40282357e+38`, expected a finite f32"},
      {"flag as number", R"({"engine":)" + engine + R"(,"start_minimized":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"id as number", settings_with_engine(R"("CABLE Input")", "5"),
       "invalid type: integer `5`, expected a string"},
      {"engine as text", R"({"engine":"x"})",
       "invalid type: string \"x\", expected struct EngineConfig"},
      {"keybinds null", R"({"engine":)" + engine + R"(,"keybinds":null})",
       "invalid type: null, expected struct Keybinds"},
      {"top level null", "null", "invalid type: null, expected struct AppConfig"},
      {"top level number", "5", "invalid type: integer `5`, expected struct AppConfig"},
      {"duplicate flag",
       R"({"engine":)" + engine + R"(,"start_minimized":true,"start_minimized":true})",
       "duplicate field `start_minimized`"},
      {"duplicate engine key",
       settings_with_engine("\"threshold\":0.05", "\"threshold\":0.05,\"threshold\":0.05"),
       "duplicate field `threshold`"},
      {"empty positional", "[]", "invalid length 0, expected struct AppConfig with 6 elements"},
      {"engine positional of 7", R"({"engine":["a","b","c",1,2,3,1]})",
       "invalid length 7, expected struct EngineConfig with 14 elements"},
      {"engine positional of 6", R"({"engine":["a","b","c",1,2,3]})",
       "invalid length 7, expected struct EngineConfig with 14 elements"},
      {"engine positional of 3", R"({"engine":["a","b","c"]})",
       "invalid length 3, expected struct EngineConfig with 14 elements"},
      {"positional too long", "[" + engine + ",true,true,true,true,[\"a\",\"b\"],1]",
       "trailing characters in array"},
      // Keys are met in text order: `threshold` is reported although `exclusive` sorts first.
      {"first bad key in text order", R"({"engine":{"threshold":"a","exclusive":"b"}})",
       "invalid type: string \"a\", expected f32"},
      {"nesting too deep", std::string(200, '[') + std::string(200, ']'),
       "recursion limit exceeded"},
  };
  // The error may be read only from a failed result, so an accepted text ends the test before
  // that.
  for (const auto& c : cases) {
    auto result = app_config_from_text(c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

TEST(SettingsText, UnknownKeysAreSkippedIfWellFormed) {
  const std::string engine = kEngine;
  // The unknown theme key appears twice without an error: the duplicate check applies to known
  // fields.
  auto config = app_config_from_text(
      R"({"theme":{"dark":[1,2,{"x":null}]},"Start_Minimized":false,"engine":)" + engine +
      R"(,"theme":"again"})");
  ASSERT_TRUE(config) << config.error();
  // Keys match by exact case, so Start_Minimized is just another unknown key and the flag keeps
  // its default, true.
  EXPECT_TRUE(config->start_minimized);
  // A skipped value is still parsed: the broken array under an unknown key makes the whole text
  // fail.
  EXPECT_FALSE(app_config_from_text(R"({"theme":[1,},"engine":)" + engine + "}"));
}

TEST(SettingsText, NumbersConvertToTheNearestFloat) {
  // Magnitudes below the smallest 32-bit float, such as 1e-50, become zero and keep their sign
  // instead of failing, unlike those above the largest.
  const std::pair<const char*, float> cases[] = {
      {"1", 1.0f},
      {"-3", -3.0f},
      {"0.1", 0.1f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028235677e38", std::numeric_limits<float>::max()},  // just under the rounding edge
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"18446744073709551615", 18446744073709551615.0f},
      // Just above the midpoint of 1 and the next float: read straight to 32 bits it
      // rounds up; through a 64-bit float it would land on the midpoint and tie down.
      {"1.000000059604644775390625001", 0x1.000002p0f},
      {"1.000000059604644775390624999", 1.0f},
  };
  for (const auto& [number, expected] : cases) {
    auto config = app_config_from_text(settings_with_engine("0.05", number));
    ASSERT_TRUE(config) << number << ": " << config.error();
    // Comparing bits tells -0.0 from 0.0, which compare equal as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(config->engine.threshold),
              std::bit_cast<std::uint32_t>(expected))
        << number;
  }
  // Beyond the 64-bit range the text itself is unreadable.
  EXPECT_FALSE(app_config_from_text(settings_with_engine("0.05", "1e400")));
  EXPECT_FALSE(app_config_from_text(settings_with_engine("0.05", "-1e400")));
}

TEST(SettingsText, OnlyJsonWhitespaceMaySurroundTheValue) {
  const std::string valid = to_json(AppConfig{});
  EXPECT_TRUE(app_config_from_text(" \t\r\n" + valid + "\n\r\t "));
  // A byte order mark, trailing characters, a second value, form feed and vertical tab are all
  // refused. The last two count as white space in C's isspace but not in JSON.
  for (const std::string& bad : {"\xEF\xBB\xBF" + valid, valid + "x", valid + valid, "\f" + valid,
                                 valid + "\v", std::string()}) {
    EXPECT_FALSE(app_config_from_text(bad)) << bad;
  }
}

TEST(SettingsText, TextThatIsNotUtf8IsRefused) {
  // \xC3 opens a two-byte sequence, but the bracket after it is not a continuation byte.
  EXPECT_FALSE(app_config_from_text(settings_with_engine("CABLE Input", "CABLE \xC3(")));
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(app_config_from_text(settings_with_engine("CABLE Input", "\xED\xA0\x80")));
  // Here the text is plain ASCII; the escape itself names half of a surrogate pair with no
  // partner, so it stands for no character.
  EXPECT_FALSE(app_config_from_text(settings_with_engine("CABLE Input", "\\ud800")));
}

// --- reading command arguments ---

nlohmann::json arg(std::string_view text) { return nlohmann::json::parse(text); }

TEST(EngineArgument, ObjectAndPositionalForms) {
  auto object = engine_config_from_argument(arg(kEngine));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, engine_of_kEngine());

  // Eight elements reach exactly to exclusive, the last required field. Position 6 has to be
  // filled to get there, and its 1 equals the default gain.
  auto positional = engine_config_from_argument(
      arg(R"(["Headset Microphone","Desk Microphone","CABLE Input",0.05,300,10,1,false])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, engine_of_kEngine());
}

TEST(EngineArgument, RepeatedKeyKeepsTheLastValue) {
  std::string text = kEngine;
  // Inserted just before the closing brace, so it follows the first threshold. Parsing into
  // nlohmann::json keeps the last of equal keys, so no duplicate is left to report, whereas the
  // settings text reader refuses one.
  text.insert(text.size() - 1, R"(,"threshold":0.3)");
  auto engine = engine_config_from_argument(arg(text));
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->threshold, 0.3f);
}

TEST(EngineArgument, Failures) {
  // A bad value is reported before missing fields, so hold_ms of -5 alone gives the number error.
  // Elements are likewise read before the length is judged: in the last row the text at index 7 is
  // reported although the array, at 15 elements, is also one too long. 1e39 parses as a 64-bit
  // float but has no finite 32-bit value.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected struct EngineConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct EngineConfig"},
      {"true", "invalid type: boolean `true`, expected struct EngineConfig"},
      {R"({"priority_input_id":"a","secondary_input_id":"b","output_id":"c","threshold":1,)"
       R"("hold_ms":1,"crossfade_ms":1})",
       "missing field `exclusive`"},
      // Keys are met in byte order: `exclusive` sorts before `threshold`.
      {R"({"threshold":"a","exclusive":"b"})", "invalid type: string \"b\", expected a boolean"},
      {R"({"hold_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"hold_ms":150.0})", "invalid type: floating point `150.0`, expected u64"},
      {R"({"threshold":1e39})", "invalid value: floating point `1e+39`, expected a finite f32"},
      {R"(["a","b","c",1,2,3,1])",
       "invalid length 7, expected struct EngineConfig with 14 elements"},
      {R"(["a","b","c",1,2,3,1,true,1,1,1,0,0,0,0])",
       "invalid length 15, expected fewer elements in array"},
      {R"(["a","b","c",1,2,3,1,"t",1,1,1,0,0,0,0])",
       "invalid type: string \"t\", expected a boolean"},
  };
  for (const auto& [text, message] : cases) {
    auto result = engine_config_from_argument(arg(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), message) << text;
  }
}

TEST(EngineArgument, ProgrammaticNonFiniteNumbersAreRefused) {
  auto value = arg(kEngine);
  // JSON text cannot spell infinity, so the parsed value is altered directly; a caller that builds
  // its argument in code can get here.
  value["threshold"] = std::numeric_limits<double>::infinity();
  auto result = engine_config_from_argument(value);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid value: floating point `inf`, expected a finite f32");
}

TEST(KeybindsArgument, Forms) {
  const Keybinds expected{"Ctrl+M", "Ctrl+I"};
  // The object names its keys in the opposite order to the record, which must not matter; the
  // array form below goes by position, toggle_engine first.
  EXPECT_EQ(keybinds_from_argument(arg(R"({"show_window":"Ctrl+I","toggle_engine":"Ctrl+M"})")),
            expected);
  EXPECT_EQ(keybinds_from_argument(arg(R"(["Ctrl+M","Ctrl+I"])")), expected);

  // Neither keybind has a default here, so one element is too few and one key alone is an error.
  const std::pair<const char*, const char*> failures[] = {
      {R"(["Ctrl+M"])", "invalid length 1, expected struct Keybinds with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"({"toggle_engine":"Ctrl+M"})", "missing field `show_window`"},
      {R"({"toggle_engine":null,"show_window":"x"})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct Keybinds"},
  };
  for (const auto& [text, message] : failures) {
    auto result = keybinds_from_argument(arg(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), message) << text;
  }
}

TEST(SourceArgument, Forms) {
  // A source is given as its name, or as a map with that name as its single key and null as the
  // value.
  const std::pair<const char*, ActiveSource> accepted[] = {
      {R"("priority")", ActiveSource::Priority},      {R"("secondary")", ActiveSource::Secondary},
      {R"("silence")", ActiveSource::Silence},        {R"("stopped")", ActiveSource::Stopped},
      {R"({"silence":null})", ActiveSource::Silence},
  };
  for (const auto& [text, source] : accepted) {
    EXPECT_EQ(active_source_from_argument(arg(text)), source) << text;
  }

  const char* const kChoices = "expected one of `priority`, `secondary`, `silence`, `stopped`";
  // Names are case-sensitive, so Silence is unknown. The map must have exactly one key: none and
  // two give the same message. A known name with a value other than null fails on the value's
  // type.
  const std::pair<const char*, std::string> failures[] = {
      {R"("Silence")", std::string("unknown variant `Silence`, ") + kChoices},
      {R"({"loud":null})", std::string("unknown variant `loud`, ") + kChoices},
      {R"({"silence":1})", "invalid type: integer `1`, expected null"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"silence":null,"stopped":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, message] : failures) {
    auto result = active_source_from_argument(arg(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), message) << text;
  }
}

}  // namespace
}  // namespace voxhaven
