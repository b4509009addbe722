/*
 * Carries one engine run from its first stream openings to its last closings, all on the engine
 * thread. The output and microphone streams meet in two rings and a mixer state created for this
 * run, so a retired run shares none of them with its successor. Stream callbacks run on other
 * threads and ask for a reconnect through a flag; the next tick takes the flag and closes the
 * stream, and a later step tries to open whatever is missing. The status and the running flag are
 * shared between runs, so writes to them depend on this run still being the newest.
 */
#include "engine/engine_thread.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/panic.h"
#include "base/thread_setup.h"

namespace voxhaven::audio {

namespace {

auto engine_log() { return logging::logger(logging::kEngine); }

const char* yes_no(const StreamPtr& slot) { return slot ? "true" : "false"; }

class EngineLoop {
 public:
  explicit EngineLoop(EngineRun run) : run_(std::move(run)) {}

  void start_up();
  // One tick without its sleep; false once the stop request is seen.
  bool tick();
  void exit();

 private:
  // A run without a serial counter counts as the newest and so owns the status.
  bool newest() const { return !run_.newest_run || run_.newest_run->load() == run_.serial; }
  void refresh_warning() {
    if (newest()) update_warning(*run_.status);
  }

  void open_output(const EngineConfig& ids);
  void open_priority(const EngineConfig& ids);
  void open_secondary(const EngineConfig& ids);
  void reopen_missing();
  void take_losses();

  EngineRun run_;
  std::shared_ptr<SharedRing> priority_ring_ = std::make_shared<SharedRing>();
  std::shared_ptr<SharedRing> fallback_ring_ = std::make_shared<SharedRing>();
  std::shared_ptr<SharedMixerState> mixer_ = std::make_shared<SharedMixerState>();
  // Each flag belongs to a slot, not to a stream: every stream opened in that slot is handed the
  // same one.
  Flag reconnect_priority_ = std::make_shared<std::atomic<bool>>(false);
  Flag reconnect_secondary_ = std::make_shared<std::atomic<bool>>(false);
  Flag reconnect_output_ = std::make_shared<std::atomic<bool>>(false);
  StreamPtr output_;
  StreamPtr priority_;
  StreamPtr secondary_;
  std::uint32_t ticks_ = 0;
};

void EngineLoop::start_up() {
  SharedStatus& status = *run_.status;
  if (newest()) {
    run_.running->store(true);
    status.set_active_source(ActiveSource::Silence);
  }
  // Written without the mixer's mutex, which holds only because no output stream exists yet; keep
  // it ahead of `open_output`.
  mixer_->state = make_mixer_state(run_.start_copy, Clock::now());
  if (newest()) {
    status.priority_connected.store(false);
    status.secondary_connected.store(false);
    status.output_connected.store(false);
    status.sample_rate.store(48000);
  }
  // Device ids come from the live parameters; `start_copy` only seeds the mixer state.
  const EngineConfig ids = run_.config->copy();
  open_output(ids);
  open_priority(ids);
  open_secondary(ids);
  refresh_warning();
  engine_log()->info("Audio engine running (soft-open). priority={} secondary={} output={}",
                     yes_no(priority_), yes_no(secondary_), yes_no(output_));
}

void EngineLoop::open_output(const EngineConfig& ids) {
  output_ = open_output_stream(*run_.host, ids.output_id,
                               {priority_ring_, fallback_ring_, mixer_, run_.config, run_.status,
                                reconnect_output_, run_.stop});
}

void EngineLoop::open_priority(const EngineConfig& ids) {
  priority_ = open_input_stream(
      *run_.host, ids.priority_input_id,
      {priority_ring_, run_.status, true, kPriorityLabel, reconnect_priority_, run_.stop});
}

void EngineLoop::open_secondary(const EngineConfig& ids) {
  secondary_ = open_input_stream(
      *run_.host, ids.secondary_input_id,
      {fallback_ring_, run_.status, false, kSecondaryLabel, reconnect_secondary_, run_.stop});
}

bool EngineLoop::tick() {
  // Checked first, so a stopped run opens no further stream.
  if (run_.stop->load()) return false;
  // Losses go before the reopening, so a stream lost on a tenth tick is tried again within that
  // same tick.
  take_losses();
  // The first tick follows start-up without a sleep, so at 50 ms the tenth comes after nine
  // sleeps, about 450 ms, and then one every 500 ms plus the time the device calls take.
  if (++ticks_ % kReopenEveryTicks == 0) reopen_missing();
  return true;
}

void EngineLoop::take_losses() {
  SharedStatus& status = *run_.status;
  // The exchange runs before the slot is checked, so a request that finds the slot empty is used
  // up and cannot close a stream opened later.
  if (reconnect_priority_->exchange(false) && priority_) {
    engine_log()->warn("Priority mic stream lost \u2014 keeping engine alive");
    // Close before clearing the ring: the release returns only once the stream's callbacks have
    // ended, so no late block can land in the emptied ring.
    priority_.reset();
    {
      std::lock_guard lock(priority_ring_->mutex);
      priority_ring_->ring.clear();
    }
    // The callback that refreshed the level is gone; without these stores the last value would
    // stay on show.
    if (newest()) {
      status.priority_level.store(0.0f);
      status.priority_gate.store(false);
      status.priority_connected.store(false);
    }
    refresh_warning();
  }
  if (reconnect_secondary_->exchange(false) && secondary_) {
    engine_log()->warn("Fallback mic stream lost \u2014 keeping engine alive");
    secondary_.reset();
    {
      std::lock_guard lock(fallback_ring_->mutex);
      fallback_ring_->ring.clear();
    }
    if (newest()) {
      status.secondary_level.store(0.0f);
      status.secondary_connected.store(false);
    }
    refresh_warning();
  }
  if (reconnect_output_->exchange(false) && output_) {
    engine_log()->warn("Output stream lost \u2014 keeping engine alive");
    // The rings keep their contents here. The first block of a reopened output trims each to two
    // blocks, which bounds the old sound it can play.
    output_.reset();
    if (newest()) {
      status.output_level.store(0.0f);
      status.output_connected.store(false);
    }
    refresh_warning();
  }
}

// An open stream keeps its device; only a missing one picks up the id the live
// parameters hold now.
void EngineLoop::reopen_missing() {
  const EngineConfig ids = run_.config->copy();
  if (!output_) open_output(ids);
  if (!priority_) open_priority(ids);
  if (!secondary_) open_secondary(ids);
  refresh_warning();
}

void EngineLoop::exit() {
  output_.reset();
  priority_.reset();
  secondary_.reset();
  priority_ring_.reset();
  fallback_ring_.reset();
  mixer_.reset();
  // A newer run may already have set `running` and the status; resetting them here would report a
  // playing engine as stopped.
  if (!newest()) return;

  SharedStatus& status = *run_.status;
  run_.running->store(false);
  status.reset_to_stopped();
  status.sample_rate.store(0);
}

// A fault in the engine thread is reported by the fault hook and ends only this
// thread; its joiner drops the outcome.
void engine_thread_main(EngineRun run) {
  setup_thread("voxhaven-engine");
  catch_fault([&] { run_engine_loop(std::move(run)); });
}

}  // namespace

std::function<void()> sleep_for(std::chrono::milliseconds tick) {
  return [tick] { std::this_thread::sleep_for(tick); };
}

// The stop request is read once per tick, so it is noticed up to one sleep late, plus whatever
// device call is under way.
void run_engine_loop(EngineRun run) {
  // Copied out first, because the move into the loop empties `run`.
  const auto sleep_tick = run.sleep_tick;
  EngineLoop loop(std::move(run));
  loop.start_up();
  while (loop.tick()) sleep_tick();
  loop.exit();
}

// Goes by the connected flags, not the stream slots. With the priority microphone and the output
// missing, the two sentences are joined by a middle dot in that fixed order.
void update_warning(SharedStatus& status) {
  std::string text;
  const auto add = [&](std::string_view part) {
    if (!text.empty()) text += " \u00B7 ";
    text += part;
  };
  if (!status.priority_connected.load())
    add("Priority mic disconnected \u2014 waiting to reconnect");
  if (!status.secondary_connected.load())
    add("Fallback mic disconnected \u2014 waiting to reconnect");
  if (!status.output_connected.load())
    add("Virtual output disconnected \u2014 waiting to reconnect");
  status.set_warning(text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)));
}

// On success the caller owns a joinable thread and must join or detach it before the handle is
// destroyed.
Result<std::thread> spawn_engine_thread(EngineRun run) {
  try {
    return std::thread(engine_thread_main, std::move(run));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace voxhaven::audio
