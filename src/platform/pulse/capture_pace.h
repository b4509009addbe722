#pragma once
// How many frames a render stream renders when the captures have brought something:
// what the latest of them has staged, so that every block mixes all the microphones
// at one time. A capture that lags the others by more than `slack` frames (its source
// stalled) stops holding the rest back and is padded instead. While one capture
// brings sound, a quiet one does not hold the render back and is padded with silence
// where it lags: the route then keeps the timing of the microphone that is heard, not
// of the later of two. Nor does it push the render on, but where the one that sounds
// has stalled for more than `stall` frames (the sink has long run dry by then).
//
//   CapturePace pace;
//   for (each flowing capture) pace.add(staged_frames, quiet);
//   std::size_t frames = pace.ready(slack, stall);  // SIZE_MAX: no capture flows

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace voxhaven::audio::pulse {

class CapturePace {
 public:
  void add(std::size_t staged, bool quiet) {
    Span& span = quiet ? quiet_ : sound_;
    span.least = std::min(span.least, staged);
    span.most = std::max(span.most, staged);
  }

  std::size_t ready(std::size_t slack, std::size_t stall) const {
    // With none sounding, the quiet ones set the pace as any capture would.
    const bool sound = sound_.least != SIZE_MAX;
    const Span& paced = sound ? sound_ : quiet_;
    if (paced.least == SIZE_MAX) return SIZE_MAX;
    if (paced.most > paced.least + slack) return paced.most;
    if (sound && quiet_.most > paced.least + stall) return quiet_.most;
    return paced.least;
  }

 private:
  struct Span {
    std::size_t least = SIZE_MAX;
    std::size_t most = 0;
  };
  Span sound_;
  Span quiet_;
};

}  // namespace voxhaven::audio::pulse
