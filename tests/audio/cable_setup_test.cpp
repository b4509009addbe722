// The virtual cable created in a real (private) sound server that has none yet.
#include "platform/linux/cable_setup_pulse.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/vbcable.h"
#include "engine/devices.h"
#include "platform/pulse/pulse_host.h"
#include "sandbox.h"
#include "support/app_handle_double.h"
#include "support/scoped_env.h"

namespace voxhaven::platform {
namespace {

// A failed listing becomes an empty list, so to the tests below it looks like a server without
// devices.
std::vector<std::string> names(audio::Result<std::vector<audio::DeviceInfo>> listed) {
  std::vector<std::string> out;
  for (const auto& d : listed.value_or(std::vector<audio::DeviceInfo>{})) out.push_back(d.name);
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Walks one server from no cable to one cable, then installs again to show that the second call
// adds no duplicate.
TEST(CableSetupInSoundServer, CreatesTheCableOnceAndItIsDetected) {
  testing::sandbox().remove("cable");
  auto host = audio::make_pulse_host();
  // Asserted because a cable left in place would let install succeed without creating anything.
  ASSERT_FALSE(has(names(audio::list_output_devices(*host)), "CABLE Input"));
  ASSERT_FALSE(has(names(audio::list_input_devices(*host)), "CABLE Output"));

  test::TempDir config;
  testing::AppHandleDouble app;
  PulseCableSetup cable(config.path());
  ASSERT_TRUE(cable.find_setup(app));
  EXPECT_EQ(cable.install(app), linux_cable_texts().install_success);
  const auto outputs = names(audio::list_output_devices(*host));
  const auto inputs = names(audio::list_input_devices(*host));
  EXPECT_TRUE(has(outputs, "CABLE Input"));
  EXPECT_TRUE(has(inputs, "CABLE Output"));
  // Goes beyond the names: the program's own detection must recognise the new pair as a cable.
  EXPECT_FALSE(detected_vbcable_devices(*audio::list_output_devices(*host),
                                        *audio::list_input_devices(*host))
                   .empty());
  // install also leaves a file under the configuration folder given to the constructor, here a
  // temporary one.
  EXPECT_TRUE(std::filesystem::exists(config.path() / "pulse" / "default.pa"));

  // A second install finds the cable and creates nothing more.
  EXPECT_TRUE(cable.install(app));
  const auto again = names(audio::list_output_devices(*host));
  // Counted rather than looked up with has, which would accept two devices of the same name.
  EXPECT_EQ(std::count(again.begin(), again.end(), "CABLE Input"), 1);
  const auto inputs_again = names(audio::list_input_devices(*host));
  EXPECT_EQ(std::count(inputs_again.begin(), inputs_again.end(), "CABLE Output"), 1);
}

TEST(CableSetupInSoundServer, AnUnreachableServerIsAClearError) {
  test::TempDir config;
  // Points the client at a socket path inside a new, empty folder, so no server can answer there.
  // It must be set before install connects.
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (config.path() / "nothing-here").string());
  testing::AppHandleDouble app;
  auto failed = PulseCableSetup(config.path()).install(app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to list sound devices: ")) << failed.error();
  // The failure comes before anything is written: the folder that a successful install fills does
  // not exist.
  EXPECT_FALSE(std::filesystem::exists(config.path() / "pulse"));
}

}  // namespace
}  // namespace voxhaven::platform
