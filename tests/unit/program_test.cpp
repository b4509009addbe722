#include "app/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/eventually.h"
#include "support/app_handle_double.h"
#include "support/autostart_double.h"
#include "support/scripted_host.h"

namespace voxhaven {
namespace {

using namespace std::chrono_literals;
using testing::microphone;
using testing::speaker;

using testing::eventually;

class ProgramLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cable = host->add(speaker("CABLE Input"));
    headset = host->add(microphone("Headset Microphone"));
    desk = host->add(microphone("Desk Microphone"));
    AppConfig settings;
    // The ids are the names the devices were added under above; routing() turns true when all
    // three are connected.
    settings.engine.priority_input_id = "Headset Microphone";
    settings.engine.secondary_input_id = "Desk Microphone";
    settings.engine.output_id = "CABLE Input";
    state = std::make_shared<AppState>(host, settings.clone());
    state->engine.config()->replace(settings.engine);
    ASSERT_TRUE(app->states().manage(state));
  }

  bool routing() const {
    const auto s = state->engine.status();
    return s.running && s.priority_connected && s.secondary_connected && s.output_connected;
  }

  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>();
  testing::ScriptedDevicePtr cable, headset, desk;
  std::shared_ptr<AppState> state;
  std::shared_ptr<testing::AppHandleDouble> app = std::make_shared<testing::AppHandleDouble>();
};

// What crashed at quit: a watcher still running on a handle the program had freed.
TEST_F(ProgramLifetimeTest, QuitEndsTheWatcherAndTheEngineBeforeTheHandleGoes) {
  ProgramLifetime lifetime(state);
  lifetime.attach(app);
  lifetime.start_status_watcher();
  ASSERT_TRUE(lifetime.status_watcher_running());
  ASSERT_TRUE(state->engine.start());
  ASSERT_TRUE(eventually([&] { return routing(); }));

  std::weak_ptr<AppHandle> handle = app;
  // Drops the fixture's own reference, so that from here on the weak pointer shows whether the
  // program still holds the handle.
  app.reset();
  EXPECT_FALSE(handle.expired()) << "the watcher keeps its own copy of the handle";

  EXPECT_TRUE(lifetime.stop_threads());
  EXPECT_FALSE(lifetime.status_watcher_running());
  EXPECT_TRUE(handle.expired()) << "nothing of ours holds the handle after quit";
  for (const auto& d : {cable, headset, desk}) EXPECT_FALSE(d->open_stream());
  // The state outlives quit for whoever still reaches it.
  EXPECT_FALSE(lifetime.state()->engine.status().running);

  lifetime.start_status_watcher();  // too late: quit has begun
  EXPECT_FALSE(lifetime.status_watcher_running());
}

TEST_F(ProgramLifetimeTest, QuitDoesNotWaitForAnEngineThreadStuckInADeviceCall) {
  ProgramLifetime lifetime(state);
  // The engine thread will block inside the headset's stream build, so stop_threads has to give up
  // after its 20 ms and return false.
  headset->hold_next_build();
  ASSERT_TRUE(state->engine.start());
  // Waits until the thread is really inside the call; a stop before that point could finish in
  // time and prove nothing.
  ASSERT_TRUE(headset->wait_until_build_held());
  EXPECT_FALSE(lifetime.stop_threads(20ms));
  headset->release_build();
  // Quit has stopped waiting for the engine thread by now, yet once released it must still leave
  // no stream open.
  EXPECT_TRUE(eventually([&] { return !headset->open_stream() && !cable->open_stream(); }));
}

TEST_F(ProgramLifetimeTest, TheAssembledSetUpStartsTheLifetimesWatcher) {
  ProgramLifetime lifetime(state);
  lifetime.attach(app);
  AppConfig settings;
  settings.start_minimized = false;
  SetupInputs inputs{settings.clone(), state, false, false};
  // A 4 by 4 icon at four bytes a pixel, 64 bytes in all.
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 7);  // the icon only borrows them
  app->icon = WindowIcon{4, 4, pixels};
  AppBuilder builder =
      assemble(std::move(inputs), std::make_shared<testing::AutostartDouble>(),
               ProgramServices{.open_web_address = {}, .cable = {}, .plugins = {}}, lifetime);
  // Compares pointers: the builder must hand out the very state it was given, not a copy.
  EXPECT_EQ(builder.states()->get<AppState>(), state);
  ASSERT_TRUE(builder.setup_handler());
  // The handler is called by hand, as no app runs here. The watcher it starts must belong to the
  // lifetime passed to assemble, since that is the object asked on the next line.
  ASSERT_TRUE(builder.setup_handler()(*app));
  EXPECT_TRUE(lifetime.status_watcher_running());
  EXPECT_TRUE(lifetime.stop_threads());
}

}  // namespace
}  // namespace voxhaven
