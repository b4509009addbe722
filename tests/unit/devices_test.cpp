/*
 * Runs the device listing, sorting, filtering and lookup code against a scripted host instead of
 * real hardware. Each test adds devices, may choose a default or make enumeration fail, and then
 * reads the result. The order of the add calls matters: it is the order in which the host reports
 * devices, which settles ties in a sorted list and decides which of two equal names a lookup
 * returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/devices.h"
#include "support/scripted_host.h"

namespace voxhaven::audio {
namespace {

using testing::DeviceScript;
using testing::microphone;
using testing::ScriptedHost;
using testing::speaker;

std::vector<std::string> names(const std::vector<DeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

// An unreadable name is not the same as an empty one. Resetting the optional makes reading the
// name fail, whereas microphone("") has a name that happens to be empty.
DeviceScript unnamed_input() {
  DeviceScript s = microphone("");
  s.name.reset();
  return s;
}

TEST(IsVirtualDeviceName, ClassifiesByLowerCasedSubstrings) {
  // Some pairs mark where a match ends: "VAC Line" is virtual, but "Vacuum mic" and a bare "vac"
  // are not. The full-width letters stay unmatched because they are not folded to ASCII, while the
  // non-ASCII first letter before "CABLE" does not hinder the match.
  const struct {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"VB-Audio Point", true},
      {"VB Audio thing", true},
      {"VoiceMeeter Aux Input", true},
      {"My Virtual Mic", true},
      {"VAC Line", true},
      {"Vacuum mic", false},
      {"Line 10 (Mixer)", true},
      {"BlackHole 2ch", true},
      {"Soundflower (2ch)", true},
      {"Monitor LOOPBACK", true},
      {"Stereo Mix (Realtek(R) Audio)", true},
      {"What U Hear (Sound Blaster)", true},
      {"Wave Out Mix", true},
      {"OBS-Audio", true},
      {"Headset Microphone (Oculus Virtual Audio Device)", true},
      {"Microphone (Realtek(R) Audio)", false},
      {"Line 2", false},
      {"vac", false},
      {"", false},
      // Only ASCII letters are folded.
      {"\xC3\x84rger CABLE", true},
      {"ＣＡＢＬＥ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_device_name(c.name), c.is_virtual) << c.name;
}

TEST(CompareDevices, InputsPutTheDefaultFirstThenOrderByNameKey) {
  ScriptedHost host;
  host.add(microphone("mic B"));
  host.add(microphone("Mic a"));
  // The default is added last and would also sort last by name, so its place at the front comes
  // from being the default.
  host.set_default_input(host.add(microphone("USB Mic")));
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"USB Mic", "Mic a", "mic B"}));
}

TEST(CompareDevices, EqualKeysKeepTheLayersOrderAndBytesCompareUnsigned) {
  ScriptedHost host;
  // "MIC" and "Mic" share the key "mic" and so stay in the order added. The last name starts with
  // byte 0xC3, which is 195 unsigned and sorts after "z" at 122. Compared as signed char it would
  // be negative and come first.
  for (const char* n : {"\xC3\x84rger", "Mic 2", "MIC", "Zeta", "Mic"}) host.add(microphone(n));
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list),
            (std::vector<std::string>{"MIC", "Mic", "Mic 2", "Zeta", "\xC3\x84rger"}));
}

TEST(CompareDevices, OutputsPutVirtualFirstThenTheDefault) {
  ScriptedHost host;
  host.set_default_output(host.add(speaker("Speakers")));
  host.add(speaker("CABLE Input (VB-Audio Virtual Cable)"));
  host.add(speaker("Alpha Monitor"));
  host.add(speaker("A Virtual Out"));
  auto list = list_output_devices(host);
  ASSERT_TRUE(list);
  // Being virtual outranks being the default, so "Speakers" leads only the physical devices, ahead
  // of "Alpha Monitor" despite its later name.
  EXPECT_EQ(names(*list),
            (std::vector<std::string>{"A Virtual Out", "CABLE Input (VB-Audio Virtual Cable)",
                                      "Speakers", "Alpha Monitor"}));

  // Within the virtual group the default again comes first, which moves "Zed Virtual" ahead of two
  // names that sort before it.
  host.set_default_output(host.add(speaker("Zed Virtual")));
  list = list_output_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().name, "Zed Virtual");
}

TEST(ListDevices, FillsEveryFieldOfARecord) {
  ScriptedHost host;
  DeviceScript s = speaker("CABLE Input");
  s.default_output = DefaultConfig{8, 44100, SampleFormat::I16};
  host.set_default_output(host.add(s));
  auto list = list_output_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), (DeviceInfo{"CABLE Input", "CABLE Input", true, true, 8, 44100}));
}

TEST(ListDevices, UsesOnlyTheListedDirectionsDefaultConfiguration) {
  ScriptedHost host;
  DeviceScript both = microphone("Combo");
  // The device is listed in both directions, but its output side has no default configuration. The
  // output record must leave channels and rate empty and not borrow the input's 1 and 48000.
  both.output = true;  // no default output configuration
  host.add(both);
  auto inputs = list_input_devices(host);
  auto outputs = list_output_devices(host);
  ASSERT_TRUE(inputs && outputs);
  EXPECT_EQ(inputs->front().max_channels, 1);
  EXPECT_EQ(inputs->front().sample_rate, 48000u);
  EXPECT_FALSE(outputs->front().max_channels.has_value());
  EXPECT_FALSE(outputs->front().sample_rate.has_value());
}

TEST(ListDevices, UnreadableNamesGetThePlaceholderAsNameAndId) {
  ScriptedHost host;
  host.add(unnamed_input());
  host.add(unnamed_input());
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  // Both devices remain in the list although they share a placeholder id, so an id does not have
  // to be unique.
  ASSERT_EQ(list->size(), 2u);
  for (const auto& d : *list) {
    EXPECT_EQ(d.name, "Unknown Input");
    EXPECT_EQ(d.id, "Unknown Input");
  }

  DeviceScript out = speaker("");
  out.name.reset();
  host.add(out);
  auto outputs = list_output_devices(host);
  ASSERT_TRUE(outputs);
  EXPECT_EQ(outputs->front().name, "Unknown Output");
}

// The default is recognised by comparing names, not device handles, so a second device with the
// same name is marked too.
TEST(ListDevices, DefaultIsByNameSoDuplicatesAreBothDefault) {
  ScriptedHost host;
  host.add(microphone("Mic"));
  host.set_default_input(host.add(microphone("Mic")));
  host.add(microphone("Other"));
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_TRUE((*list)[1].is_default);
  EXPECT_FALSE((*list)[2].is_default);
}

TEST(ListDevices, WithoutDefaultOnlyAnEmptyNameCountsAsDefault) {
  // No default is set, and its missing name is compared as an empty string. The device with the
  // empty name therefore matches, is flagged and moves to the front.
  ScriptedHost host;
  host.add(microphone("Mic"));
  host.add(microphone(""));
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"", "Mic"}));
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_FALSE((*list)[1].is_default);
}

// A host with devices only in the other direction is a success with no entries, not an error.
TEST(ListDevices, EmptyDirectionIsAnEmptyList) {
  ScriptedHost host;
  host.add(speaker("Speakers"));
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(ListDevices, EnumerationFailureIsPrefixedPerDirection) {
  ScriptedHost host;
  host.fail_input_enumeration("backend gone");
  host.fail_output_enumeration("backend gone");
  EXPECT_EQ(list_input_devices(host).error(), "Failed to enumerate input devices: backend gone");
  EXPECT_EQ(list_output_devices(host).error(), "Failed to enumerate output devices: backend gone");
}

TEST(FilterVirtualDevices, KeepsVirtualRecordsInOrder) {
  // The input is deliberately not in name order: "b" stays ahead of "a", so the filter drops
  // records without sorting again.
  std::vector<DeviceInfo> list = {{"b", "b", false, true, {}, {}},
                                  {"s", "s", true, false, {}, {}},
                                  {"a", "a", false, true, {}, {}}};
  EXPECT_EQ(names(filter_virtual_devices(list)), (std::vector<std::string>{"b", "a"}));
}

TEST(FindDevice, MatchesNamesByteForByteInTheLayersOrder) {
  ScriptedHost host;
  // Placed first so that the search has to pass over a device whose name cannot be read and still
  // reach the later ones.
  host.add(unnamed_input());
  auto first = host.add(microphone("Mic"));
  host.add(microphone("Mic"));
  host.add(microphone("Default"));
  host.set_default_input(host.add(microphone("Zed")));

  // Compares the device itself, since the name alone could not tell the two "Mic" entries apart.
  EXPECT_EQ(find_input_device(host, "Mic").value(), first);
  // Case decides here: "Default" is looked up as a device name, while "default" and the empty
  // string ask for the host's default, "Zed".
  EXPECT_EQ(find_input_device(host, "Default").value()->name().value(), "Default");
  EXPECT_EQ(find_input_device(host, "default").value()->name().value(), "Zed");
  EXPECT_EQ(find_input_device(host, "").value()->name().value(), "Zed");
  // The query is not trimmed, so its leading space prevents the match and shows up as a second
  // space in the error.
  EXPECT_EQ(find_input_device(host, " Mic").error(), "Input device not found:  Mic");
  EXPECT_EQ(find_input_device(host, "mic").error(), "Input device not found: mic");
  // A device whose name cannot be read is never matched, not even by the placeholder.
  EXPECT_EQ(find_input_device(host, "Unknown Input").error(),
            "Input device not found: Unknown Input");
}

TEST(FindDevice, FailuresCarryTheirOwnTexts) {
  ScriptedHost host;
  // A speaker exists but was never made the default, so asking for the default output fails
  // instead of falling back to it.
  host.add(speaker("Speakers"));
  EXPECT_EQ(find_input_device(host, "").error(), "No default input device found");
  EXPECT_EQ(find_output_device(host, "default").error(), "No default output device found");
  EXPECT_EQ(find_output_device(host, "Cable").error(), "Output device not found: Cable");
  host.fail_output_enumeration("server lost");
  // Lookup passes the host's enumeration error on unchanged, whereas the list functions put a
  // prefix in front of it.
  EXPECT_EQ(find_output_device(host, "Speakers").error(), "server lost");
}

}  // namespace
}  // namespace voxhaven::audio
