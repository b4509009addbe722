/*
 * Starts the audio thread on a checked configuration, asks it to stop and retires it. stop() sets
 * the run's stop flag and parks the thread handle without waiting. The next start(), shut_down()
 * or the destructor takes the parked handle and waits for the thread, the first two with a time
 * limit, the destructor without one. control_lock_ keeps start() apart from the stops made by
 * shut_down() and the destructor, while the two handle slots have mutexes of their own.
 */
#include "engine/engine.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/devices.h"
#include "engine/log_text.h"
#include "engine/selection.h"
#include "base/logging.h"
#include "base/thread_setup.h"

namespace voxhaven::audio {

namespace {

bool is_virtual_id(const std::vector<DeviceInfo>& devices, const std::string& id) {
  for (const auto& d : devices) {
    if (d.id == id) return d.is_virtual;
  }
  return false;
}

// A listing that failed says nothing about the selection: the audio server could not
// be asked. The audio layer's own text may already say so; it is not said twice.
std::string server_unavailable(std::string listing_error) {
  constexpr std::string_view kPrefix = "Audio server unavailable: ";
  // "Failed to enumerate input devices: Audio server unavailable: refused" becomes "Audio server
  // unavailable: Failed to enumerate input devices: refused".
  if (const auto at = listing_error.find(kPrefix); at != std::string::npos)
    listing_error.erase(at, kPrefix.size());
  return std::string(kPrefix) + listing_error;
}

}  // namespace

void CompletionSignal::send() {
  {
    std::lock_guard lock(mutex_);
    sent_ = true;
  }
  sent_changed_.notify_all();
}

bool CompletionSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers a send() that came before the wait, as well as spurious wake-ups.
  return sent_changed_.wait_for(lock, timeout, [&] { return sent_; });
}

void retire_engine_thread_and_signal(std::thread engine_thread,
                                     std::shared_ptr<CompletionSignal> signal) {
  if (engine_thread.joinable()) engine_thread.join();
  signal->send();
}

bool spawn_start_joiner(std::thread engine_thread, std::shared_ptr<CompletionSignal> signal) {
  // The handle moves into the joiner only once the joiner exists, so a failed
  // creation leaves it here to be detached.
  auto handle = std::make_shared<std::thread>(std::move(engine_thread));
  try {
    std::thread([handle, signal]() mutable {
      setup_thread();
      retire_engine_thread_and_signal(std::move(*handle), signal);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    if (handle->joinable()) handle->detach();
    return false;
  }
}

Engine::Engine(std::shared_ptr<Host> host, std::chrono::milliseconds tick)
    : host_(std::move(host)), tick_(tick) {}

Engine::~Engine() {
  {
    std::lock_guard lock(control_lock_);
    stop();
  }
  std::optional<std::thread> parked;
  {
    std::lock_guard lock(stopping_thread_mutex_);
    parked.swap(stopping_thread_);
  }
  // stop() parks the handle without joining, and destroying a std::thread that is still joinable
  // would terminate the program.
  if (parked && parked->joinable()) parked->join();
}

bool Engine::shut_down(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(control_lock_);
    stop();
  }
  std::optional<std::thread> parked;
  {
    std::lock_guard lock(stopping_thread_mutex_);
    parked.swap(stopping_thread_);
  }
  if (!parked || !parked->joinable()) return true;
  auto signal = std::make_shared<CompletionSignal>();
  // Without a joiner the thread has been detached and cannot be waited for.
  if (!spawn_start_joiner(std::move(*parked), signal)) return false;
  // On a timeout the detached joiner goes on waiting; its own reference to the signal keeps a late
  // send() valid.
  return signal->wait_for(limit);
}

Flag Engine::current_stop() const {
  // The copied pointer keeps the flag alive for the caller even if start() installs another
  // meanwhile.
  std::lock_guard lock(stop_mutex_);
  return stop_;
}

void Engine::park_current_thread() {
  std::lock_guard thread_lock(thread_mutex_);
  if (!thread_) return;
  std::lock_guard stopping_lock(stopping_thread_mutex_);
  // Assigning over a joinable thread would terminate the program, so the slot must hold none here.
  // start() sees to that by emptying the slot before it fills thread_.
  stopping_thread_ = std::move(thread_);
  // Moving out leaves the optional engaged with an empty thread; the reset lets the next call
  // return early.
  thread_.reset();
}

void Engine::retire_parked_thread() {
  std::optional<std::thread> parked;
  {
    std::lock_guard lock(stopping_thread_mutex_);
    parked.swap(stopping_thread_);
  }
  if (!parked) return;
  auto signal = std::make_shared<CompletionSignal>();
  // The wait holds no lock on the slot, and its result is ignored: start() goes on even if the old
  // thread is still running.
  if (spawn_start_joiner(std::move(*parked), signal)) signal->wait_for(kRetireWait);
}

Result<void> Engine::check_selection(const EngineConfig& start_copy) {
  const auto inputs = list_input_devices(*host_);
  const auto outputs = list_output_devices(*host_);
  if (!inputs) return std::unexpected(server_unavailable(inputs.error()));
  if (!outputs) return std::unexpected(server_unavailable(outputs.error()));
  const DeviceSelection selection{start_copy.priority_input_id,
                                  start_copy.secondary_input_id,
                                  start_copy.output_id,
                                  is_virtual_id(*inputs, start_copy.priority_input_id),
                                  is_virtual_id(*inputs, start_copy.secondary_input_id),
                                  is_virtual_id(*outputs, start_copy.output_id)};
  const ValidationReport report = validate_selection(selection);
  if (auto issues = describe_issues(report)) return std::unexpected(std::move(*issues));
  for (const auto& warning : report.warnings) {
    logging::logger(logging::kEngine)->warn("device combo: {}", warning);
  }
  return {};
}

Result<void> Engine::start() {
  std::lock_guard control(control_lock_);
  if (running_->load()) return {};

  // running_ can be false while an earlier thread exists, for instance one that had not come up
  // when the polling below ended, so that run is told to stop too.
  current_stop()->store(true);
  park_current_thread();
  retire_parked_thread();

  // One snapshot serves both the check and the new thread, so the run begins with what was
  // validated even if config_ changes meanwhile.
  EngineConfig start_copy = config_->copy();
  if (auto checked = check_selection(start_copy); !checked) return checked;

  status_->set_error(std::nullopt);
  status_->set_warning(std::nullopt);

  // A fresh stop request per run: a retired thread that outlived the wait keeps
  // seeing its own request set.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = stop;
  }
  // The thread gets its serial together with the counter, so it can compare the two and tell
  // whether a newer run has begun.
  const std::uint64_t serial = newest_run_->fetch_add(1) + 1;
  auto spawned = spawn_engine_thread({std::move(start_copy), host_, running_, status_, config_,
                                      stop, newest_run_, serial, sleep_for(tick_)});
  if (!spawned) return std::unexpected("Failed to start audio thread: " + spawned.error());
  {
    std::lock_guard lock(thread_mutex_);
    thread_ = std::move(*spawned);
  }
  // A bounded wait whose outcome is not reported: start() succeeds once the thread exists, whether
  // or not running_ turned true in time.
  for (int poll = 0; poll < kRunningPolls; ++poll) {
    std::this_thread::sleep_for(kRunningPoll);
    if (running_->load()) break;
  }
  return {};
}

void Engine::stop() {
  current_stop()->store(true);
  // exchange() returns the earlier value, so stopping an engine that is not running logs nothing.
  if (running_->exchange(false)) logging::logger(logging::kEngine)->info("{}", kEngineStoppedText);
  status_->reset_to_stopped();
  park_current_thread();
}

EngineStatus Engine::status() const { return status_->snapshot(running_->load()); }

GlitchCounts Engine::glitch_counts() const {
  // Two separate relaxed loads, so the pair is not one consistent snapshot.
  return {status_->padded_blocks.load(std::memory_order_relaxed),
          status_->trimmed_frames.load(std::memory_order_relaxed)};
}

}  // namespace voxhaven::audio
