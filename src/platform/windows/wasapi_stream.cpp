/*
 * Opens an endpoint as a shared-mode stream and moves samples between it and the request's
 * callbacks on a thread of the stream's own. open_stream checks the request and has the client
 * initialised but left stopped; play starts the device, then the thread. That thread waits on a
 * stop event and a device event, and serves capture or render at each device wake-up until it is
 * stopped or something fails. Closing signals stop, joins the thread and only then releases the
 * interfaces the thread was using. The streams share one underrun counter.
 */
#include "platform/windows/wasapi_stream.h"

#include <audioclient.h>
#include <avrt.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/thread_setup.h"

namespace voxhaven::platform::win {
namespace {

using audio::Result;
using audio::SampleFormat;

// Render threads add to it while other threads may read it, hence atomic; it is never reset.
std::atomic<std::uint64_t> g_underruns{0};

// REFERENCE_TIME counts units of 100 nanoseconds, so ten million make a second.
constexpr REFERENCE_TIME kHnsPerSecond = 10'000'000;
// How long the thread waits for the device before it checks that the stream lives.
constexpr DWORD kWatchMs = 200;
// A running stream that moves no audio for this long has lost its device: Windows
// reports an unplugged endpoint as an error, but some audio stacks (Wine's PulseAudio
// driver among them) only fall silent. The first audio may take longer to arrive.
constexpr auto kStallLimit = std::chrono::milliseconds(1500);
constexpr auto kFirstAudioLimit = std::chrono::milliseconds(4000);

const GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The result converts to any Result type, so callers can return it directly whatever their success
// value is.
std::unexpected<std::string> failure(const char* what, HRESULT result) {
  return std::unexpected(std::string(what) + ": " + hresult_text(result));
}

// Anything other than F32 is described as 16-bit integers, which relies on open_stream having
// refused other formats. Stereo F32 at 48000 Hz gives 2 * 32 / 8 = 8 bytes a frame and 384000
// bytes a second.
WAVEFORMATEXTENSIBLE wave_format(const audio::StreamConfig& config, SampleFormat format) {
  const bool is_float = format == SampleFormat::F32;
  const WORD bits = is_float ? 32 : 16;
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = config.channels;
  wave.Format.nSamplesPerSec = config.sample_rate;
  wave.Format.wBitsPerSample = bits;
  wave.Format.nBlockAlign = static_cast<WORD>(config.channels * bits / 8);
  wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * config.sample_rate;
  // Counts only the bytes that follow the basic WAVEFORMATEX part, not the whole structure.
  wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave.Samples.wValidBitsPerSample = bits;
  // Above two channels the mask is 0, which assigns no speaker positions.
  wave.dwChannelMask = config.channels == 1   ? SPEAKER_FRONT_CENTER
                       : config.channels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT
                                              : 0;
  wave.SubFormat = is_float ? kSubtypeFloat : kSubtypePcm;
  return wave;
}

// An auto-reset event, created unsignalled: the wait it wakes also clears it, so no reset call is
// needed. Creation can fail and leave a null handle, which open checks for. Copying is deleted
// because two owners would close the same handle twice.
class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The interfaces and sizes are set by open before the thread exists, and close touches the
// interfaces again only after the join, so they need no lock. Between those points the thread
// works on them alone.
class WasapiStream final : public audio::Stream {
 public:
  explicit WasapiStream(StreamRequest request) : request_(std::move(request)) {}
  ~WasapiStream() override { close(); }
  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;

  Result<void> open();
  Result<void> play() override;

 private:
  // Without a fixed size in the request, a block is the device's default period, so the answer is
  // final only once open has asked the device for it.
  std::uint32_t block_frames() const {
    return request_.config.buffer_size.fixed_frames.value_or(default_period_frames_);
  }
  std::size_t frame_bytes() const {
    return (request_.format == SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t)) *
           request_.config.channels;
  }
  void close();
  void run();
  bool serve_capture();
  bool serve_render();
  void fail(std::string message);

  StreamRequest request_;
  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  Com<IAudioRenderClient> render_;
  Event ready_;
  Event stop_;
  std::thread thread_;
  // Set only after the client has started: it makes a second play a no-op and tells close whether
  // there is anything to stop.
  bool started_ = false;
  bool failed_ = false;  // touched by the stream's thread only
  UINT32 buffer_frames_ = 0;
  std::uint32_t default_period_frames_ = 480;
  // The level serve_render fills up to. With blocks of 128 frames, 3 blocks and a period of 480,
  // it is the larger of 384 and 608, so 608, unless the device buffer is smaller.
  std::uint32_t render_target_frames_ = 0;
  // False until the first render wake-up, so that an empty queue at that moment is not counted as
  // an underrun.
  bool render_primed_ = false;
  bool moved_audio_ = false;  // touched by the stream's thread only
  std::chrono::steady_clock::time_point last_progress_;
  // Kept between packets so that a silent packet allocates only when it is larger than those
  // before it.
  std::vector<float> silence_f32_;
  std::vector<std::int16_t> silence_i16_;
};

// The order is WASAPI's: the event handle, buffer size and service interfaces can be had only from
// an initialised client. After a failure the stream is not usable; open_stream drops it, and its
// destructor releases whatever was acquired.
Result<void> WasapiStream::open() {
  if (!ready_.get() || !stop_.get())
    return std::unexpected(std::string("Audio stream: cannot create its events"));
  HRESULT hr =
      request_.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.put_void());
  if (FAILED(hr)) return failure("Audio stream", hr);

  REFERENCE_TIME default_period = 0, minimum_period = 0;
  // If the query fails, the 480 frames set in the class stay in force. A period of 100000 units at
  // 48000 Hz gives 100000 * 48000 / 10000000 = 480 frames.
  if (SUCCEEDED(client_->GetDevicePeriod(&default_period, &minimum_period)) && default_period > 0)
    default_period_frames_ =
        static_cast<std::uint32_t>(default_period * request_.config.sample_rate / kHnsPerSecond);
  const std::uint32_t block = std::max<std::uint32_t>(block_frames(), 1);
  // Capture: room for a few blocks, read as each one arrives. Render: the queue.
  const std::uint32_t blocks =
      request_.capture ? 4 : std::max<std::uint32_t>(request_.render_queue_blocks, 2);
  // Three blocks of 480 frames at 48000 Hz come to 300000 units, or 30 ms. The cast comes first
  // because the product before the division, 14400000000 here, does not fit in 32 bits.
  const REFERENCE_TIME duration =
      static_cast<REFERENCE_TIME>(block) * blocks * kHnsPerSecond / request_.config.sample_rate;

  const WAVEFORMATEXTENSIBLE wave = wave_format(request_.config, request_.format);
  // The conversion flags let the engine accept a rate, channel count or sample type that differs
  // from its mix format; without them such a request could be refused.
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                           reinterpret_cast<const WAVEFORMATEX*>(&wave), nullptr);
  if (FAILED(hr)) return failure("Audio stream", hr);
  if (FAILED(hr = client_->SetEventHandle(ready_.get()))) return failure("Audio stream", hr);
  if (FAILED(hr = client_->GetBufferSize(&buffer_frames_))) return failure("Audio stream", hr);
  // The shared engine takes a whole device period at each event: the queue holds at
  // least that and one block more.
  render_target_frames_ = std::min<std::uint32_t>(
      std::max(block * blocks, default_period_frames_ + block), buffer_frames_);
  logging::logger(logging::kEngine)
      ->debug(
          "WASAPI {} stream: {} Hz, {} ch, block {} frames, device buffer {} frames, period {} "
          "frames{}",
          request_.capture ? "capture" : "render", request_.config.sample_rate,
          request_.config.channels, block, buffer_frames_, default_period_frames_,
          request_.capture ? std::string()
                           : fmt::format(", queue {} frames", render_target_frames_));
  // Only the interface for the stream's own direction is fetched; the other pointer stays empty.
  hr = request_.capture ? client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void())
                        : client_->GetService(__uuidof(IAudioRenderClient), render_.put_void());
  if (FAILED(hr)) return failure("Audio stream", hr);
  return {};
}

// Needs a successful open. A repeated call succeeds without effect, and after a failed start no
// thread exists and started_ is still false.
Result<void> WasapiStream::play() {
  if (started_) return {};
  if (!request_.capture) {
    // One block of silence queued first, so the device does not start empty.
    BYTE* data = nullptr;
    // Capped because GetBuffer refuses more frames than the buffer holds. The silent flag spares
    // writing the zeros, and a failure here is ignored since it costs only the initial cushion.
    const UINT32 frames = std::min<UINT32>(block_frames(), buffer_frames_);
    if (SUCCEEDED(render_->GetBuffer(frames, &data)))
      render_->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
  }
  if (const HRESULT hr = client_->Start(); FAILED(hr)) return failure("Audio stream", hr);
  started_ = true;
  thread_ = std::thread([this] { run(); });
  return {};
}

// Must run on a thread other than the stream's own, since a thread cannot join itself. It also
// serves a stream that never played or only half opened: there is then no thread to join and no
// client to stop.
void WasapiStream::close() {
  if (thread_.joinable()) {
    SetEvent(stop_.get());
    thread_.join();
  }
  if (client_ && started_) client_->Stop();
  capture_.reset();
  render_.reset();
  client_.reset();
}

// Calls on_error synchronously on the stream's thread. The flag is set first, and it also ends the
// loop in run.
void WasapiStream::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  if (request_.on_error) request_.on_error(message);
}

void WasapiStream::run() {
  setup_thread(request_.capture ? "wasapi-capture" : "wasapi-render");
  ensure_com();
  DWORD task_index = 0;
  HANDLE task = request_.pro_audio_thread ? AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index)
                                          : nullptr;
  // Stop comes first because the wait reports the lowest signalled index: when both events are
  // set, stopping wins.
  const HANDLE waits[2] = {stop_.get(), ready_.get()};
  last_progress_ = std::chrono::steady_clock::now();
  while (!failed_) {
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kWatchMs);
    if (woke == WAIT_OBJECT_0) break;
    // Checked at every wake-up, not just on timeouts, so a device that keeps signalling without
    // moving any frames is caught too.
    if (std::chrono::steady_clock::now() - last_progress_ >
        (moved_audio_ ? kStallLimit : kFirstAudioLimit)) {
      fail("Audio device stopped delivering audio");
      break;
    }
    // The padding value is not used; the call only shows whether the client still answers. On
    // failure, fail sets the flag that ends the loop at the next test.
    if (woke == WAIT_TIMEOUT) {
      UINT32 padding = 0;
      if (const HRESULT hr = client_->GetCurrentPadding(&padding); FAILED(hr))
        fail("Audio device lost: " + hresult_text(hr));
      continue;
    }
    if (woke != WAIT_OBJECT_0 + 1) {
      fail("Audio stream: waiting for the device failed");
      break;
    }
    if (!(request_.capture ? serve_capture() : serve_render())) break;
  }
  // The scheduling class belongs to the calling thread, so it is given back here, before the
  // thread ends.
  if (task) AvRevertMmThreadCharacteristics(task);
}

// Drains every waiting packet, since one event may stand for several. Returns true once none is
// left and false after reporting an error, which makes run leave its loop.
bool WasapiStream::serve_capture() {
  for (;;) {
    UINT32 packet = 0;
    HRESULT hr = capture_->GetNextPacketSize(&packet);
    if (FAILED(hr)) {
      fail("Audio device lost: " + hresult_text(hr));
      return false;
    }
    if (packet == 0) return true;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) {
      fail("Audio capture failed: " + hresult_text(hr));
      return false;
    }
    // The callback runs while the packet is held, and for a non-silent packet its span points into
    // the device's buffer: it must copy what it wants to keep.
    if (frames > 0 && request_.on_input) {
      const std::size_t samples = std::size_t{frames} * request_.config.channels;
      // The contents of a packet flagged silent are not to be read, so zeros of the same length
      // are passed instead and the receiver's sample count stays in step with time.
      const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
      if (request_.format == SampleFormat::F32) {
        const float* in = reinterpret_cast<const float*>(data);
        if (silent) {
          silence_f32_.assign(samples, 0.0f);
          in = silence_f32_.data();
        }
        request_.on_input(std::span<const float>(in, samples));
      } else {
        const std::int16_t* in = reinterpret_cast<const std::int16_t*>(data);
        if (silent) {
          silence_i16_.assign(samples, 0);
          in = silence_i16_.data();
        }
        request_.on_input(std::span<const std::int16_t>(in, samples));
      }
    }
    // Released even when there is no callback, because the next packet cannot be fetched while
    // this one is held.
    if (FAILED(hr = capture_->ReleaseBuffer(frames))) {
      fail("Audio capture failed: " + hresult_text(hr));
      return false;
    }
    if (frames > 0) {
      moved_audio_ = true;
      last_progress_ = std::chrono::steady_clock::now();
    }
  }
}

// Tops the queue up to its target: with a target of 1440 frames and 480 still queued, the callback
// is asked for 960. The number of frames therefore varies from call to call.
bool WasapiStream::serve_render() {
  UINT32 padding = 0;
  HRESULT hr = client_->GetCurrentPadding(&padding);
  if (FAILED(hr)) {
    fail("Audio device lost: " + hresult_text(hr));
    return false;
  }
  if (padding == 0 && render_primed_) ++g_underruns;
  render_primed_ = true;
  if (padding < render_target_frames_) {
    moved_audio_ = true;
    last_progress_ = std::chrono::steady_clock::now();
  }
  // Filling only up to the queue's target keeps the latency at the queue's length,
  // however large a buffer the system gave.
  if (padding >= render_target_frames_) return true;
  const UINT32 frames = render_target_frames_ - padding;
  BYTE* data = nullptr;
  if (FAILED(hr = render_->GetBuffer(frames, &data))) {
    fail("Audio render failed: " + hresult_text(hr));
    return false;
  }
  const std::size_t samples = std::size_t{frames} * request_.config.channels;
  if (request_.format == SampleFormat::F32) {
    std::span<float> block(reinterpret_cast<float*>(data), samples);
    // Cleared first, so that whatever the callback leaves unwritten plays as silence, as does the
    // whole block when there is no callback.
    std::fill(block.begin(), block.end(), 0.0f);
    if (request_.on_output) request_.on_output(block);
  } else {
    std::span<std::int16_t> block(reinterpret_cast<std::int16_t*>(data), samples);
    std::fill(block.begin(), block.end(), std::int16_t{0});
    if (request_.on_output) request_.on_output(block);
  }
  if (FAILED(hr = render_->ReleaseBuffer(frames, 0))) {
    fail("Audio render failed: " + hresult_text(hr));
    return false;
  }
  return true;
}

// Only these two pass because the rest of the stream code treats every format that is not F32 as
// 16-bit integers.
bool format_allowed(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16;
}

}  // namespace

// The checks come before the move, since config refers into the request. ensure_com here covers
// the calling thread; run calls it again for its own.
Result<std::unique_ptr<audio::Stream>> open_stream(StreamRequest request) {
  ensure_com();
  const auto& config = request.config;
  if (!format_allowed(request.format))
    return std::unexpected("Audio stream: sample format " +
                           std::string(audio::sample_format_name(request.format)) +
                           " is not supported");
  // An unset fixed_frames does not compare equal to 0, so a request for the default size passes. A
  // nonzero rate matters because open divides by it.
  if (config.channels == 0 || config.channels > 8 || config.sample_rate == 0 ||
      config.sample_rate > 384000 || config.buffer_size.fixed_frames == 0u)
    return std::unexpected(std::string("Audio stream: invalid stream configuration"));
  auto stream = std::make_unique<WasapiStream>(std::move(request));
  if (auto opened = stream->open(); !opened) return std::unexpected(opened.error());
  return stream;
}

std::uint64_t underrun_count() { return g_underruns.load(); }

}  // namespace voxhaven::platform::win
