/*
 * Drives a whole engine through start, stop, shut-down and destruction on a scripted audio host,
 * and checks what it returns, reports, logs and leaves open. A test gives its engine a selection
 * through config(), starts it and then polls the status, because start() can return before the
 * engine's own thread has opened the streams. The tick passed to the constructor decides how soon
 * that thread notices a stop: a short one keeps tests quick, a long one leaves time to look at the
 * state between a stop and the thread's end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "base/logging.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scripted_host.h"

namespace voxhaven::audio {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::microphone;
using testing::ScriptedDevicePtr;
using testing::ScriptedHost;
using testing::speaker;

using testing::eventually;

// The host starts out with a virtual cable, plain speakers and two microphones. The speakers have
// no handle because tests only name them as a wrong output. Engines are locals of the tests, so
// they are gone before the host and the log capture are destroyed.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cable = host->add(speaker("CABLE Input"));
    host->add(speaker("Speakers"));
    headset = host->add(microphone("Headset Microphone"));
    desk = host->add(microphone("Desk Microphone"));
  }

  // The defaults form a selection that passes the start checks, so a test passes only the ids it
  // wants to differ.
  EngineConfig selection(std::string priority = "Headset Microphone",
                         std::string secondary = "Desk Microphone",
                         std::string output = "CABLE Input") {
    EngineConfig c;
    c.priority_input_id = std::move(priority);
    c.secondary_input_id = std::move(secondary);
    c.output_id = std::move(output);
    return c;
  }

  // engine.stop() is called with the control lock held; start() and shut_down() are called without
  // it in these tests.
  void stop(Engine& engine) {
    std::lock_guard lock(engine.control_lock());
    engine.stop();
  }

  // All four flags come from one snapshot, so the answer does not mix two separate reads of the
  // status.
  bool all_connected(const Engine& engine) {
    const EngineStatus s = engine.status();
    return s.running && s.priority_connected && s.secondary_connected && s.output_connected;
  }

  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  ScriptedDevicePtr cable, headset, desk;
  LogCapture log{logging::kEngine};
};

TEST_F(EngineTest, StartRunsTheEngineOnTheSelectedDevices) {
  Engine engine(host, 5ms);
  engine.config()->replace(selection());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  const EngineStatus s = engine.status();
  EXPECT_EQ(s.warning, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.sample_rate, 48000u);
  // The log line is polled for as well, since the connected flags can be visible before the line
  // is written.
  EXPECT_TRUE(eventually([&] {
    return log.count(
               "Audio engine running (soft-open). priority=true secondary=true output=true") == 1;
  }));
}

TEST_F(EngineTest, StoppingARunningEngineIsLoggedOnce) {
  Engine engine(host, 5ms);
  stop(engine);  // never started: nothing to say
  EXPECT_EQ(log.count("Audio engine stopped"), 0);
  engine.config()->replace(selection());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  stop(engine);
  stop(engine);
  EXPECT_EQ(log.count("Audio engine stopped"), 1);
}

TEST_F(EngineTest, StartWhileRunningChangesNothing) {
  Engine engine(host, 5ms);
  engine.config()->replace(selection());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  // With every stream open the engine thread enumerates nothing, so any listing
  // would come from the start.
  const int inputs = host->input_enumerations();
  const int outputs = host->output_enumerations();
  engine.config()->replace(EngineConfig{});  // would fail the checks
  // An empty config would be refused by a fresh start, so success here means start() returned
  // before checking anything. The unchanged listing counts and the single headset stream show that
  // no second run began.
  EXPECT_TRUE(engine.start());
  EXPECT_EQ(host->input_enumerations(), inputs);
  EXPECT_EQ(host->output_enumerations(), outputs);
  EXPECT_EQ(headset->streams().size(), 1u);
  EXPECT_TRUE(engine.status().running);
}

TEST_F(EngineTest, ABadSelectionIsRefusedWithTheJoinedMessages) {
  // Several faults are joined with "; " in one message. An error that already begins with "Audio
  // server unavailable: " keeps that prefix in front once, with the listing text put in after it,
  // while the bare "down" gets the prefix added. When both listings fail, only the input failure
  // is reported.
  const struct {
    const char* what;
    EngineConfig config;
    std::optional<std::string> input_listing_error, output_listing_error;
    std::string error;
  } cases[] = {
      {"nothing selected",
       selection("", "", ""),
       {},
       {},
       "Select a priority microphone; Select a secondary (fallback) microphone; Select a virtual "
       "output device"},
      {"speakers as output",
       selection("Headset Microphone", "Desk Microphone", "Speakers"),
       {},
       {},
       "Virtual Output must be a virtual cable (e.g. CABLE Input), not speakers; "
       "Virtual Output looks like speakers/headphones \u2014 choose CABLE Input instead"},
      {"an output listing that fails",
       selection(),
       {},
       "down",
       "Audio server unavailable: Failed to enumerate output devices: down"},
      {"the sound server is down", selection(), "Audio server unavailable: Connection refused",
       "Audio server unavailable: Connection refused",
       "Audio server unavailable: Failed to enumerate input devices: Connection refused"},
  };
  for (const auto& c : cases) {
    Engine engine(host, 5ms);
    // The host is shared by all rows, so both failures are set on every pass; an empty optional
    // makes that listing work again.
    host->fail_input_enumeration(c.input_listing_error);
    host->fail_output_enumeration(c.output_listing_error);
    engine.config()->replace(c.config);
    const auto started = engine.start();
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    // The refusal reaches the caller through the return value alone: the status still equals a
    // default-constructed one and no output stream was opened.
    EXPECT_EQ(engine.status(), EngineStatus{}) << c.what;
    EXPECT_TRUE(cable->streams().empty()) << c.what;
  }
}

TEST_F(EngineTest, WarningsAreLoggedAndTheEngineStarts) {
  host->add(speaker("CABLE Output (VB-Audio Virtual Cable)"));
  Engine engine(host, 5ms);
  engine.config()->replace(
      selection("Headset Microphone", "Desk Microphone", "CABLE Output (VB-Audio Virtual Cable)"));
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(
      log.count(
          "device combo: Output looks like \u201CCABLE Output\u201D (recording endpoint). Prefer "
          "\u201CCABLE Input\u201D as Virtual Output."),
      1);
  EXPECT_TRUE(eventually([&] { return engine.status().output_connected; }));
  // The doubtful output name is reported in the log only. The status warning is for missing
  // streams and stays empty.
  EXPECT_EQ(engine.status().warning, std::nullopt);
}

TEST_F(EngineTest, StopShowsTheStoppedPictureAtOnceAndTheThreadDropsTheRate) {
  // A long tick keeps the thread alive for a while after the stop.
  Engine engine(host, 1000ms);
  engine.config()->replace(selection());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  // Feeding 480 samples and pulling 480 frames, 10 ms at 48000 Hz, gives the stop a level to clear
  // and a frame count to keep.
  headset->feed_input(std::span<const float>(std::vector<float>(480, 0.3f)));
  ASSERT_TRUE(cable->pull_output(480));

  stop(engine);
  // This snapshot falls inside the 1000 ms tick. The stop itself has cleared the flags, level and
  // source, while the sample rate still stands because the engine thread clears it on its way out.
  EngineStatus s = engine.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.active_source, ActiveSource::Stopped);
  EXPECT_EQ(s.priority_level, 0.0f);
  EXPECT_FALSE(s.priority_gate || s.priority_connected || s.secondary_connected ||
               s.output_connected);
  EXPECT_EQ(s.warning, std::nullopt);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.frames_processed, 480u);

  // The rate disappearing is the sign that the thread has cleaned up, so the output must be closed
  // by then. The frame count outlives the run.
  ASSERT_TRUE(eventually([&] { return !engine.status().sample_rate.has_value(); }));
  EXPECT_FALSE(cable->open_stream());
  EXPECT_EQ(engine.status().frames_processed, 480u);
}

TEST_F(EngineTest, StartAfterStopWaitsForTheRetiredThread) {
  // With a long tick the retired thread notices its stop late; the new start must
  // still find its streams closed. The tick stays well inside the start's wait for the
  // retired thread, so a busy machine's late wake-ups do not reach that bound.
  Engine engine(host, 100ms);
  engine.config()->replace(selection());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  // Held on to because open_stream() would not lead back to the first run's stream after the
  // restart.
  const auto first = headset->open_stream();
  stop(engine);
  stop(engine);  // a second stop parks nothing new
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(first->closed());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  EXPECT_EQ(headset->streams().size(), 2u);

  // frames keep counting across runs
  ASSERT_TRUE(cable->pull_output(10));
  EXPECT_EQ(engine.status().frames_processed, 10u);
}

TEST_F(EngineTest, ARetiredThreadStuckInADeviceCallDoesNotTouchTheNewRun) {
  Engine engine(host, 5ms);
  engine.config()->replace(selection());
  // The output is opened before the microphones, so the first run gets stuck with its cable stream
  // already open and its headset stream still being built.
  headset->hold_next_build();
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(headset->wait_until_build_held());
  stop(engine);

  ASSERT_TRUE(engine.start());  // gives up on the stuck thread after its wait
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  const EngineStatus running = engine.status();

  headset->release_build();
  // The stuck run finishes: everything it opened is closed again.
  ASSERT_TRUE(eventually([&] {
    return headset->streams().size() == 2 && desk->streams().size() == 2 &&
           cable->streams().size() == 2 && headset->streams()[1]->closed() &&
           desk->streams()[1]->closed() && cable->streams()[0]->closed();
  }));
  // A fixed sleep is needed because the test waits for something that must not happen; 100 ms
  // covers about twenty ticks of 5 ms.
  std::this_thread::sleep_for(100ms);  // room for a late reset to show

  const EngineStatus after = engine.status();
  EXPECT_TRUE(after.running);
  EXPECT_TRUE(after.priority_connected && after.secondary_connected && after.output_connected);
  EXPECT_EQ(after.warning, running.warning);
  EXPECT_EQ(after.sample_rate, 48000u);
  // The stuck run did get its headset stream in the end, but only the new run may report a
  // connection.
  EXPECT_EQ(log.count("Priority mic: connected"), 1);
  // The new run's streams still work.
  EXPECT_TRUE(desk->feed_input(std::span<const float>(std::vector<float>(10, 0.5f))));
  EXPECT_GT(engine.status().secondary_level, 0.0f);
}

TEST_F(EngineTest, DestroyingTheEngineClosesItsStreams) {
  {
    Engine engine(host, 5ms);
    engine.config()->replace(selection());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  }
  // Checked without polling: the streams have to be closed by the time the destructor returns.
  for (const auto& d : {cable, headset, desk}) EXPECT_FALSE(d->open_stream());
}

TEST_F(EngineTest, ShutDownStopsAndWaitsForTheThread) {
  Engine engine(host, 5ms);
  EXPECT_TRUE(engine.shut_down(5s));  // nothing runs: nothing to wait for
  engine.config()->replace(selection());
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(eventually([&] { return all_connected(engine); }));
  EXPECT_TRUE(engine.shut_down(5s));
  // Ended, not only asked to: its streams are closed and its status reset.
  for (const auto& d : {cable, headset, desk}) EXPECT_FALSE(d->open_stream());
  EXPECT_FALSE(engine.status().running);
  EXPECT_EQ(engine.status().sample_rate, std::nullopt);
}

TEST_F(EngineTest, ShutDownGivesUpOnAThreadStuckInADeviceCall) {
  Engine engine(host, 5ms);
  engine.config()->replace(selection());
  headset->hold_next_build();
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(headset->wait_until_build_held());
  // The 50 ms bound runs out while the build is held, so the result is false, yet the status
  // already shows the engine as stopped.
  EXPECT_FALSE(engine.shut_down(50ms));
  EXPECT_FALSE(engine.status().running);
  // Once the call comes back the thread still ends and closes what it opened.
  headset->release_build();
  EXPECT_TRUE(eventually([&] {
    return cable->streams().size() == 1 && cable->streams()[0]->closed() &&
           headset->streams().size() == 1 && headset->streams()[0]->closed();
  }));
}

}  // namespace
}  // namespace voxhaven::audio
