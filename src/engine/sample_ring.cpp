/*
 * Keeps the newest samples in a circular array and hands them out oldest first. Pushing moves the
 * write position, draining and trimming move the read position, and after every operation the read
 * position plus the count, wrapped at the capacity, equals the write position. The count alone
 * tells a full ring from an empty one, because the two positions coincide in both cases.
 */
#include "engine/sample_ring.h"

#include <algorithm>

namespace voxhaven::audio {

void SampleRing::push(float x) {
  samples_[write_] = x;
  write_ = (write_ + 1) % kCapacity;
  if (count_ < kCapacity) {
    ++count_;
  } else {
    read_ = (read_ + 1) % kCapacity;
  }
}

void SampleRing::push(std::span<const float> samples) {
  // Only the last kCapacity samples can survive; writing them in contiguous pieces
  // leaves the ring exactly as pushing every sample would.
  const std::size_t n = samples.size();
  if (n >= kCapacity) {
    const std::size_t skipped = n - kCapacity;
    write_ = (write_ + skipped) % kCapacity;
    samples = samples.subspan(skipped);
  }
  std::size_t done = 0;
  while (done < samples.size()) {
    const std::size_t piece = std::min(samples.size() - done, kCapacity - write_);
    std::copy_n(samples.data() + done, piece, samples_.data() + write_);
    write_ = (write_ + piece) % kCapacity;
    done += piece;
  }
  const std::size_t total = count_ + n;
  if (total > kCapacity) {
    count_ = kCapacity;
  } else {
    count_ = total;
  }
  // Derived from the other two fields, so overwritten samples need no separate bookkeeping. Adding
  // the capacity first keeps the unsigned subtraction from going below zero: write 100 and count
  // 300 give read 4600.
  read_ = (write_ + kCapacity - count_) % kCapacity;
}

void SampleRing::clear() {
  write_ = 0;
  read_ = 0;
  count_ = 0;
}

void SampleRing::trim(std::size_t limit) {
  if (count_ > limit) {
    read_ = (read_ + count_ - limit) % kCapacity;
    count_ = limit;
  }
}

std::size_t SampleRing::drain(std::span<float> dest) {
  const std::size_t k = std::min(count_, dest.size());
  if (k == 0) return 0;
  const std::size_t first = std::min(k, kCapacity - read_);
  std::copy_n(samples_.data() + read_, first, dest.data());
  std::copy_n(samples_.data(), k - first, dest.data() + first);
  read_ = (read_ + k) % kCapacity;
  count_ -= k;
  return k;
}

}  // namespace voxhaven::audio
