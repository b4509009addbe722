/*
 * Steps the engine's worker thread one tick at a time, so that opening, losing and reopening
 * streams can be checked at an exact tick instead of by polling. The fixture shares the status,
 * live config, flags and run number with the thread, and the stepper takes the place of its pause
 * between ticks. launch() brings the thread to the end of tick 1, a test then disturbs devices or
 * settings, run_until_tick() lets it go on, and finish() ends it. A missing stream is retried on
 * every tenth tick, hence the stops at 10 and 20.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_thread.h"
#include "base/logging.h"
#include "support/log_capture.h"
#include "support/scripted_host.h"
#include "support/tick_stepper.h"

namespace voxhaven::audio {
namespace {

using testing::LogCapture;
using testing::microphone;
using testing::ScriptedDevicePtr;
using testing::ScriptedHost;
using testing::speaker;
using testing::TickStepper;

// The status texts call the second microphone "Fallback", and so does the log line for its loss,
// but the lines about opening it say "Secondary mic". A search through logs needs both words.
const std::string kPriorityMissing = "Priority mic disconnected \u2014 waiting to reconnect";
const std::string kFallbackMissing = "Fallback mic disconnected \u2014 waiting to reconnect";
const std::string kOutputMissing = "Virtual output disconnected \u2014 waiting to reconnect";

TEST(UpdateWarning, NamesTheMissingStreamsInOrder) {
  const struct {
    bool priority, secondary, output;
    std::optional<std::string> warning;
  } cases[] = {
      {true, true, true, std::nullopt},
      {false, false, false,
       kPriorityMissing + " \u00B7 " + kFallbackMissing + " \u00B7 " + kOutputMissing},
      {false, true, false, kPriorityMissing + " \xC2\xB7 " + kOutputMissing},
      {true, false, true, kFallbackMissing},
  };
  for (const auto& c : cases) {
    SharedStatus status;
    // Without an old text in place, the row with everything connected could not show that the
    // warning is cleared.
    status.set_warning("stale");
    status.priority_connected = c.priority;
    status.secondary_connected = c.secondary;
    status.output_connected = c.output;
    update_warning(status);
    EXPECT_EQ(status.warning(), c.warning);
  }
}

class EngineThread : public ::testing::Test {
 protected:
  void SetUp() override {
    cable = host->add(speaker("CABLE Input"));
    headset = host->add(microphone("Headset Microphone"));
    desk = host->add(microphone("Desk Microphone"));
    EngineConfig ids;
    ids.priority_input_id = "Headset Microphone";
    ids.secondary_input_id = "Desk Microphone";
    ids.output_id = "CABLE Input";
    config->replace(ids);
  }

  // A failed ASSERT leaves a test with the thread still joinable, and destroying a joinable
  // std::thread terminates the program. After a test has called finish() itself there is nothing
  // left to join.
  void TearDown() override {
    if (thread && thread->joinable()) finish();
  }

  // The config goes in twice: a copy frozen at launch and the live object, whose current ids are
  // used when a stream is reopened. The 1 is this run's number and equals the initial value of
  // newest, so the run counts as the current one.
  EngineRun run() {
    return {config->copy(), host, running, status, config, stop, newest, 1, stepper.sleeper()};
  }

  // Spawns the thread and waits until start-up and the first tick are done.
  void launch() {
    auto spawned = spawn_engine_thread(run());
    ASSERT_TRUE(spawned);
    thread = std::move(*spawned);
    ASSERT_TRUE(stepper.wait_for_ticks(1));
  }

  // Raises stop and waits for the thread's end.
  void finish() {
    // Stop is raised before the ticks are let go, so the thread finds it on waking. Joining
    // without run_free() would wait on a thread still held in the stepper.
    stop->store(true);
    stepper.run_free();
    thread->join();
  }

  // Lets ticks run until `tick` ticks are done in total.
  void run_until_tick(int tick) { ASSERT_TRUE(stepper.advance(tick - stepper.ticks())); }

  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  ScriptedDevicePtr cable, headset, desk;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<LiveConfig> config = std::make_shared<LiveConfig>();
  Flag running = std::make_shared<std::atomic<bool>>(false);
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> newest =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  TickStepper stepper;
  LogCapture log{logging::kEngine};
  std::optional<std::thread> thread;
};

TEST_F(EngineThread, OpensOutputThenMicrophonesAndReportsTheRun) {
  status->set_warning("left over");
  launch();
  // Comparing the whole list fixes the order as well: output, priority, secondary, then the
  // summary. The buffer time is 128 / 48000 s = 2.67 ms, shown as 2.7.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Output: connected at 48000 Hz, 2 channels, buffer of 128 frames (2.7 ms)",
                "Priority mic: connected",
                "Secondary mic: connected",
                "Audio engine running (soft-open). priority=true secondary=true output=true",
            }));
  const EngineStatus s = status->snapshot(*running);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.active_source, ActiveSource::Silence);
  EXPECT_TRUE(s.priority_connected && s.secondary_connected && s.output_connected);
  EXPECT_EQ(s.warning, std::nullopt);
  EXPECT_EQ(s.sample_rate, 48000u);
}

TEST_F(EngineThread, SoftOpensWithNothingAndRetriesEveryTenthTick) {
  for (const auto& d : {cable, headset, desk}) host->remove(d);
  launch();
  const EngineStatus s = status->snapshot(*running);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.active_source, ActiveSource::Silence);
  EXPECT_FALSE(s.priority_connected || s.secondary_connected || s.output_connected);
  EXPECT_EQ(s.warning,
            kPriorityMissing + " \u00B7 " + kFallbackMissing + " \u00B7 " + kOutputMissing);
  // No output was opened, yet the status already carries a rate.
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(
      log.count("Audio engine running (soft-open). priority=false secondary=false output=false"),
      1);
  EXPECT_EQ(log.count("Output: not available yet (Output device not found: CABLE Input)"), 1);

  // Start-up lists the inputs once for each microphone and the outputs once, giving 2 and 1. Ticks
  // up to 9 add nothing, and tick 10 repeats all three attempts, giving 4 and 2.
  run_until_tick(9);
  EXPECT_EQ(host->input_enumerations(), 2);
  EXPECT_EQ(host->output_enumerations(), 1);
  run_until_tick(10);
  EXPECT_EQ(host->input_enumerations(), 4);
  EXPECT_EQ(host->output_enumerations(), 2);
  EXPECT_EQ(log.count("Secondary mic: not available yet (Input device not found: Desk Microphone)"),
            2);

  // Devices that appear are picked up by the next reopen step.
  host->add(speaker("CABLE Input"));
  run_until_tick(20);
  EXPECT_TRUE(status->output_connected);
  EXPECT_EQ(status->warning(), kPriorityMissing + " \u00B7 " + kFallbackMissing);
}

TEST_F(EngineThread, ALostMicrophoneIsClosedOnceAndReopenedWithTheCurrentId) {
  launch();
  const auto lost = headset->open_stream();
  // Level and gate are set by hand so that their reset by the loss can be seen.
  status->priority_level = 0.4f;
  status->priority_gate = true;
  // Both errors arrive before the next tick, and the thread must still handle them as one loss
  // with one log line.
  ASSERT_TRUE(headset->raise_error("unplugged"));
  ASSERT_TRUE(headset->raise_error("unplugged again"));
  log.clear();
  run_until_tick(2);

  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Priority mic stream lost \u2014 keeping engine alive"});
  EXPECT_TRUE(lost->closed());
  EXPECT_FALSE(status->priority_connected);
  EXPECT_EQ(status->priority_level, 0.0f);
  EXPECT_FALSE(status->priority_gate);
  EXPECT_EQ(status->warning(), kPriorityMissing);
  EXPECT_TRUE(status->secondary_connected && status->output_connected);

  auto spare = host->add(microphone("Spare Microphone"));
  EngineConfig changed = config->copy();
  changed.priority_input_id = "Spare Microphone";
  config->replace(changed);
  // The id changed while the microphone was missing, so the retry at tick 10 opens the spare. The
  // headset's stream count stays at 1, which shows the old device was not tried again.
  run_until_tick(10);
  EXPECT_TRUE(spare->open_stream());
  EXPECT_EQ(headset->streams().size(), 1u);
  EXPECT_TRUE(status->priority_connected);
  EXPECT_EQ(status->warning(), std::nullopt);
}

TEST_F(EngineThread, AnOpenStreamKeepsItsDeviceWhenTheIdChanges) {
  launch();
  auto spare = host->add(microphone("Spare Microphone"));
  EngineConfig changed = config->copy();
  changed.secondary_input_id = "Spare Microphone";
  config->replace(changed);
  // Tick 10 is a reopen step, but a working stream is left alone whatever the config says by then.
  run_until_tick(10);
  EXPECT_TRUE(desk->open_stream());
  EXPECT_TRUE(spare->streams().empty());

  ASSERT_TRUE(desk->raise_error("gone"));
  // The loss is noticed at tick 11, just after a reopen step, so the microphone stays missing
  // until tick 20.
  run_until_tick(11);
  EXPECT_EQ(log.count("Fallback mic stream lost \u2014 keeping engine alive"), 1);
  EXPECT_FALSE(status->secondary_connected);
  EXPECT_EQ(status->warning(), kFallbackMissing);
  run_until_tick(20);
  EXPECT_FALSE(desk->open_stream());
  EXPECT_TRUE(spare->open_stream());
  EXPECT_TRUE(status->secondary_connected);
}

TEST_F(EngineThread, ALostOutputLeavesTheBuffersAlone) {
  launch();
  const std::vector<float> voice(100, 0.5f);
  ASSERT_TRUE(desk->feed_input(std::span<const float>(voice)));
  status->output_level = 0.3f;
  ASSERT_TRUE(cable->raise_error("server lost"));
  run_until_tick(2);
  EXPECT_EQ(log.count("Output stream lost \u2014 keeping engine alive"), 1);
  EXPECT_FALSE(status->output_connected);
  EXPECT_EQ(status->output_level, 0.0f);
  EXPECT_EQ(status->sample_rate, 48000u);
  EXPECT_TRUE(desk->open_stream() && headset->open_stream());
  EXPECT_EQ(status->warning(), kOutputMissing);

  run_until_tick(10);
  // The fallback's samples survived the loss and come out of the reopened output.
  const auto block = cable->pull_output(100);
  ASSERT_TRUE(block);
  // The 100 mono samples fed before the loss come out as 100 stereo frames, each sample on both
  // channels, hence 200 values.
  EXPECT_EQ(*block, std::vector<float>(200, 0.5f));
  EXPECT_EQ(status->active_source(), ActiveSource::Secondary);
}

TEST_F(EngineThread, ExitClosesEverythingAndResetsAllButTheFrameCount) {
  launch();
  ASSERT_TRUE(cable->pull_output(480));
  status->priority_level = 0.2f;
  finish();
  for (const auto& d : {cable, headset, desk}) EXPECT_FALSE(d->open_stream());
  // Everything but the frame count must be back at its default, including the level set by hand
  // above.
  EngineStatus expected;
  expected.frames_processed = 480;
  EXPECT_EQ(status->snapshot(*running), expected);
}

TEST_F(EngineThread, ARunThatWasReplacedLeavesRunningAndTheStatusAlone) {
  launch();
  newest->store(2);  // a newer run has started since
  status->set_warning("the newer run's warning");
  ASSERT_TRUE(headset->raise_error("unplugged"));
  run_until_tick(2);
  // Tick 2 meets the lost headset, but run 1 is no longer the newest, so it must not write to a
  // status that now belongs to run 2.
  EXPECT_TRUE(status->priority_connected);
  const EngineStatus before = status->snapshot(*running);
  finish();
  // Being replaced does not free a run from closing the streams it opened itself.
  for (const auto& d : {cable, headset, desk}) EXPECT_FALSE(d->open_stream());
  EXPECT_TRUE(*running);
  EXPECT_EQ(status->snapshot(*running), before);
}

TEST_F(EngineThread, RunsOnAThreadNamedVoxhavenEngine) {
  std::string name;
  EngineRun r = run();
  // This sleeper runs on the engine thread, so pthread_self() names that thread and not the
  // test's. Raising stop in it ends the run at its first pause, and the join below makes the name
  // safe to read.
  r.sleep_tick = [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    stop->store(true);
  };
  auto spawned = spawn_engine_thread(std::move(r));
  ASSERT_TRUE(spawned);
  spawned->join();
  // The name has 15 characters, the most Linux allows for a thread beside the terminating zero; a
  // longer one would be rejected by pthread_setname_np.
  EXPECT_EQ(name, "voxhaven-engine");
  EXPECT_FALSE(*running);
}

}  // namespace
}  // namespace voxhaven::audio
