/*
 * Holds the status that several threads write and assembles a plain copy of it for readers. Each
 * text and the active source are copied out or replaced under their own mutex, one at a time, and
 * the remaining values are loaded from atomics. A reader therefore never sees a torn value, but
 * may see fields from different moments.
 */
#include "engine/shared_status.h"

#include <utility>

namespace voxhaven::audio {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

std::optional<std::string> SharedStatus::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void SharedStatus::set_error(std::optional<std::string> error) {
  // The old text is released after the lock, not under it.
  std::lock_guard lock(error_mutex_);
  std::swap(error_, error);
}

std::optional<std::string> SharedStatus::warning() const {
  std::lock_guard lock(warning_mutex_);
  return warning_;
}

// Swaps as `set_error` does, so the old text is freed with the parameter, after the lock is gone.
void SharedStatus::set_warning(std::optional<std::string> warning) {
  std::lock_guard lock(warning_mutex_);
  std::swap(warning_, warning);
}

ActiveSource SharedStatus::active_source() const {
  std::lock_guard lock(active_source_mutex_);
  return active_source_;
}

void SharedStatus::set_active_source(ActiveSource source) {
  std::lock_guard lock(active_source_mutex_);
  active_source_ = source;
}

EngineStatus SharedStatus::snapshot(bool running) const {
  // Field by field, in the documented order; the picture need not be consistent
  // across fields.
  EngineStatus s;
  s.running = running;
  s.active_source = active_source();
  s.error = error();
  s.warning = warning();
  s.priority_level = priority_level.load(relaxed);
  s.secondary_level = secondary_level.load(relaxed);
  s.output_level = output_level.load(relaxed);
  s.frames_processed = frames_processed.load(relaxed);
  const std::uint32_t rate = sample_rate.load(relaxed);
  // A stored 0 leaves the optional empty, so readers see no rate instead of a rate of zero.
  if (rate != 0) s.sample_rate = rate;
  s.priority_gate = priority_gate.load(relaxed);
  s.priority_connected = priority_connected.load(relaxed);
  s.secondary_connected = secondary_connected.load(relaxed);
  s.output_connected = output_connected.load(relaxed);
  return s;
}

// The fields change one after another, so a snapshot taken meanwhile can show the stopped source
// with old levels. The frame count and the glitch counters are kept, as are the rate and the
// error.
void SharedStatus::reset_to_stopped() {
  set_active_source(ActiveSource::Stopped);
  priority_level.store(0.0f);
  secondary_level.store(0.0f);
  output_level.store(0.0f);
  priority_gate.store(false);
  priority_connected.store(false);
  secondary_connected.store(false);
  output_connected.store(false);
  set_warning(std::nullopt);
}

}  // namespace voxhaven::audio
