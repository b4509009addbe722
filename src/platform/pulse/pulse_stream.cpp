#include "platform/pulse/pulse_stream.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/pulse/capture_pace.h"
#include "platform/pulse/event_loop.h"
#include "platform/pulse/pid_cache.h"
#include "platform/pulse/render_queue.h"

namespace voxhaven::audio::pulse {
namespace {

using Clock = std::chrono::steady_clock;
using MainloopLock = std::lock_guard<EventLoop>;

// The render queue's ceiling, and how long it runs without an underrun before it is
// shortened by one block.
constexpr std::chrono::milliseconds kRenderQueueCeiling{40};
constexpr std::chrono::seconds kCleanStretch{60};
// How often a render stream asks how much it has queued.
constexpr std::chrono::seconds kQueueCheckInterval{1};
// How long after a render stream starts playing its underruns leave its queue's target.
constexpr std::chrono::seconds kStartGrace{1};

// Below this peak (-60 dBFS) a captured piece counts as silence.
constexpr float kQuietPeak = 0.001f;

std::atomic<std::uint64_t> g_underruns{0};
std::atomic<std::uint64_t> g_overruns{0};

std::size_t sample_bytes(SampleFormat format) {
  return format == SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
}

// Pulse has no unsigned 16-bit format: U16 capture runs as S16 and is converted here.
pa_sample_format_t pulse_format(SampleFormat format) {
  return format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
}

template <class Sample>
bool all_below(const void* data, std::size_t bytes, Sample limit) {
  std::span samples(static_cast<const Sample*>(data), bytes / sizeof(Sample));
  return std::ranges::all_of(samples, [limit](Sample x) { return x < limit && x > -limit; });
}

// Whether `bytes` of captured samples (as the server hands them over: F32 or S16; null
// for a hole in the stream) are all below kQuietPeak.
bool silent(SampleFormat format, const void* data, std::size_t bytes) {
  if (!data) return true;
  if (format == SampleFormat::F32) return all_below(data, bytes, kQuietPeak);
  return all_below(data, bytes, static_cast<std::int16_t>(kQuietPeak * 32768));
}

bool format_allowed(SampleFormat format, bool capture) {
  if (format == SampleFormat::F32 || format == SampleFormat::I16) return true;
  return capture && format == SampleFormat::U16;
}

}  // namespace

// What the connection knows of its streams: they fail with it, and while a render
// stream plays, the capture streams stage what they capture and the render stream
// renders as soon as every capture has staged something, the captures handing over
// exactly the frames it renders (all of this on the one loop thread). Sound so flows
// through as the server's own loopback does: the render queue stays at its target
// because the captures bring what the sink takes, nothing waits for a render request,
// and nothing is padded or dropped but where the server itself ran dry or fell behind.
class SharedStream {
 public:
  virtual void fail(const std::string& message) = 0;
  virtual bool capture() const = 0;
  // A render stream that plays: the capture streams follow its blocks.
  virtual bool drives() const = 0;
  // A capture stream hands over `frames` frames of what it has staged.
  virtual void pull(std::size_t frames) = 0;
  // A capture stream: the frames it has staged, and whether it has captured anything
  // since the render stream started driving (one that has not holds nothing back).
  virtual std::size_t staged_frames() const = 0;
  virtual bool flowing() const = 0;
  // A capture stream whose last piece was silence: padding it is silence too.
  virtual bool quiet() const = 0;
  // A render stream that drives: renders what the captures and the server allow.
  virtual void render_now() = 0;
  // A capture stream forgets all but its newest `frames` staged frames.
  virtual void keep_newest(std::size_t frames) = 0;
  // A capture stream drops its next `frames` frames, staged or still to come.
  virtual void skip(std::size_t frames) = 0;

 protected:
  ~SharedStream() = default;
};

// One context on one mainloop thread for every stream of a host.
class Connection {
 public:
  ~Connection();

  Result<void> connect(Clock::time_point deadline);
  EventLoop& loop() { return loop_; }
  pa_context* context() const { return context_; }
  // Touched only with the loop lock held.
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  void add(SharedStream* stream) { streams_.insert(stream); }
  void remove(SharedStream* stream) { streams_.erase(stream); }
  // Whether a render stream plays, so that captures stage their samples for it.
  bool render_driving() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](SharedStream* s) { return s->drives(); });
  }
  // Called by a render stream before it renders `frames` frames.
  void before_render(std::size_t frames) {
    for (SharedStream* s : streams_)
      if (s->capture()) s->pull(frames);
  }
  // The frames the render stream may render now (see CapturePace); SIZE_MAX while no
  // capture flows.
  std::size_t ready_frames(std::size_t slack, std::size_t stall) const {
    CapturePace pace;
    for (SharedStream* s : streams_)
      if (s->capture() && s->flowing()) pace.add(s->staged_frames(), s->quiet());
    return pace.ready(slack, stall);
  }
  // After a render underrun: the captures keep only their newest frames.
  void resync(std::size_t frames) {
    for (SharedStream* s : streams_)
      if (s->capture()) s->keep_newest(frames);
  }
  // The render queue holds `frames` frames too many: the captures drop as many.
  void skip(std::size_t frames) {
    for (SharedStream* s : streams_)
      if (s->capture()) s->skip(frames);
  }
  // Called by a capture stream that has staged new frames.
  void captured() {
    for (SharedStream* s : streams_)
      if (s->drives()) s->render_now();
  }
  // Real-time scheduling for the one thread that runs every stream's callbacks; asked
  // once, on that thread, by the first data callback that wants it.
  void raise_priority(int priority);

  std::atomic<bool> broken{false};

 private:
  static void on_context_state(pa_context* context, void* self);

  EventLoop loop_;
  pa_context* context_ = nullptr;
  bool failed_ = false;
  std::string failure_;
  bool priority_tried_ = false;
  std::set<SharedStream*> streams_;
};

namespace {

// Waits with the loop lock held until `done()`, releasing it while asleep; false on
// timeout. Every callback that can change what `done` looks at signals the loop.
template <class Done>
bool wait(EventLoop& loop, Clock::time_point deadline, Done done) {
  while (!done())
    if (!loop.wait_until(deadline)) return done();
  return true;
}

class PulseStream final : public Stream, public SharedStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, StreamRequest request)
      : connection_(std::move(connection)),
        loop_(connection_->loop()),
        context_(connection_->context()),
        request_(std::move(request)) {}
  ~PulseStream() override { close(); }

  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  Result<void> open();
  Result<void> play() override;
  void fail(const std::string& message) override;
  bool capture() const override { return request_.capture; }
  bool drives() const override {
    return !request_.capture && ready_ && !failed_ && cork_result_ == 1;
  }
  void pull(std::size_t frames) override;
  std::size_t staged_frames() const override { return staged_count_ / frame_bytes(); }
  bool flowing() const override { return flowing_ && !failed_; }
  bool quiet() const override { return quiet_; }
  void render_now() override;
  void keep_newest(std::size_t frames) override;
  void skip(std::size_t frames) override;

 private:
  std::size_t frame_bytes() const {
    return sample_bytes(request_.format) * request_.config.channels;
  }
  std::uint32_t buffer_frames() const {
    return request_.config.buffer_size.fixed_frames.value_or(request_.default_buffer_frames);
  }
  std::string error_text(const char* what) const {
    return std::string(what) + ": " + pa_strerror(pa_context_errno(context_));
  }
  template <class Done>
  bool wait(Clock::time_point deadline, Done done) {
    return voxhaven::audio::pulse::wait(loop_, deadline, done);
  }

  Result<void> connect_stream(Clock::time_point deadline);
  pa_buffer_attr buffer_attr() const;
  void close();
  void read_available(std::size_t bytes);
  void stage(const void* data, std::size_t bytes);
  void render(std::size_t bytes);
  void deliver_capture(const void* data, std::size_t bytes);
  void apply_render_target();
  void check_queue(Clock::time_point now);

  static void on_stream_state(pa_stream* stream, void* self);
  static void on_read(pa_stream*, std::size_t, void* self);
  static void on_write(pa_stream*, std::size_t bytes, void* self);
  static void on_underflow(pa_stream*, void* self);
  static void on_overflow(pa_stream*, void*) { ++g_overruns; }
  static void on_moved(pa_stream*, void* self);
  static void on_cork_done(pa_stream*, int success, void* self);
  static void on_timing(pa_stream* stream, int success, void* self);

  std::shared_ptr<Connection> connection_;
  EventLoop& loop_;
  pa_context* context_;
  StreamRequest request_;
  pa_stream* stream_ = nullptr;
  // The fields below are touched only with the loop lock held.
  bool ready_ = false;
  bool closing_ = false;
  bool failed_ = false;
  int cork_result_ = -1;  // -1: pending
  // Render streams: the queue's target length in blocks.
  RenderQueueTarget queue_target_{2, 2, kCleanStretch, kStartGrace, Clock::now()};
  Clock::time_point next_queue_check_ = Clock::now() + kQueueCheckInterval;
  // The pending question, cancelled on close: its answer must not reach a closed stream.
  pa_operation* timing_op_ = nullptr;
  // Captured bytes staged for the render stream's next blocks (a ring), and whether
  // enough are staged to hand over a block at every request.
  std::vector<std::uint8_t> staged_;
  std::size_t staged_read_ = 0;
  std::size_t staged_count_ = 0;
  bool flowing_ = false;
  bool quiet_ = true;
  // Bytes this capture owes the render stream: what it was padded with while it lagged
  // (and what the queue held too much); the next captured bytes are dropped for them, so
  // that it stays in step with the others and with the sink.
  std::size_t owed_ = 0;
  // A render stream that underran: its next render catches up with the captures.
  bool resync_ = false;
  std::vector<std::uint8_t> pulled_;
  // Render streams: the blocks being mixed before they are written, in the stream's
  // format.
  std::vector<float> rendered_f32_;
  std::vector<std::int16_t> rendered_i16_;
  std::vector<std::int16_t> scratch_i16_;
  std::vector<std::uint16_t> scratch_u16_;
  std::vector<float> scratch_f32_;
};

Result<void> PulseStream::open() {
  auto deadline = Clock::now() + request_.timeout;
  MainloopLock hold(loop_);
  if (connection_->failed()) return std::unexpected(connection_->failure());
  connection_->add(this);
  if (request_.capture) {
    // Sized here, so the loop thread never allocates: up to 48 blocks staged (120 ms at
    // the smallest block), so that a sink that stalls and then catches up loses nothing.
    staged_.assign(64 * static_cast<std::size_t>(buffer_frames()) * frame_bytes(), 0);
    pulled_.assign(staged_.size(), 0);
  } else {
    const auto floor = std::max<std::uint32_t>(request_.render_queue_blocks, 2);
    const auto ceiling = static_cast<std::uint32_t>(
        kRenderQueueCeiling.count() * request_.config.sample_rate / 1000 / buffer_frames());
    // Sized here, so the loop thread never allocates: sixteen blocks per write.
    const std::size_t samples =
        16 * static_cast<std::size_t>(buffer_frames()) * request_.config.channels;
    if (request_.format == SampleFormat::F32)
      rendered_f32_.assign(samples, 0.0f);
    else
      rendered_i16_.assign(samples, 0);
    queue_target_ = RenderQueueTarget(floor, ceiling, kCleanStretch, kStartGrace, Clock::now());
  }
  return connect_stream(deadline);
}

}  // namespace

Connection::~Connection() {
  if (context_) {
    MainloopLock hold(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // Joins the loop's thread: no callback runs after this.
  loop_.stop();
}

Result<void> Connection::connect(Clock::time_point deadline) {
  cache_pid();
  context_ = pa_context_new(loop_.api(), "Quellora Voxhaven");
  if (!context_) return std::unexpected(std::string("Audio stream: out of memory"));
  pa_context_set_state_callback(context_, on_context_state, this);
  if (!loop_.start("voxhaven-pulse"))
    return std::unexpected(std::string("Audio stream: cannot start its thread"));
  MainloopLock hold(loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(std::string("Audio server unavailable: ") +
                           pa_strerror(pa_context_errno(context_)));
  bool settled = wait(loop_, deadline, [&] {
    auto s = pa_context_get_state(context_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled) return std::unexpected(std::string("Audio server did not answer in time"));
  if (pa_context_get_state(context_) != PA_CONTEXT_READY)
    return std::unexpected(std::string("Audio server unavailable: ") +
                           pa_strerror(pa_context_errno(context_)));
  return {};
}

void Connection::on_context_state(pa_context* context, void* self) {
  auto* c = static_cast<Connection*>(self);
  // Wakes a wait for the connection and every wait of its streams.
  c->loop_.signal();
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || c->failed_) return;
  c->failed_ = true;
  c->broken.store(true);
  c->failure_ = std::string("Lost the connection to the audio server: ") +
                pa_strerror(pa_context_errno(context));
  for (SharedStream* stream : c->streams_) stream->fail(c->failure_);
}

// Real-time scheduling keeps a busy machine from delaying the streams' wake-ups past
// their few milliseconds of buffer; without the privilege they run at normal priority.
void Connection::raise_priority(int priority) {
  if (priority_tried_) return;
  priority_tried_ = true;
  if (priority <= 0) return;
  sched_param param{};
  param.sched_priority =
      std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

namespace {

pa_buffer_attr PulseStream::buffer_attr() const {
  auto block = static_cast<std::uint32_t>(buffer_frames() * frame_bytes());
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  if (request_.capture) {
    // The source hands over two blocks at a time: its latency is two blocks. The server
    // forwards every piece its source produces, and asks a source (a monitor: its sink)
    // for the latency given here, so each block less is as many more wake-ups of the
    // server's threads and of ours; two cost 2.5 ms more than one and halve them.
    attr.fragsize = 2 * block;
    attr.tlength = attr.minreq = static_cast<std::uint32_t>(-1);
  } else {
    // The queue is kept at its target by what is written, the captured frames as they
    // come, not by the server's requests: minreq lies beyond anything the sink takes
    // between two captured fragments, so the server sends no request while the
    // captures flow (one wake-up less per block on both sides). The server gives the
    // sink (tlength - 2 minreq) / 2 of latency: one block, so it takes one block at a
    // time. Playback starts, and restarts after an underrun, once the target's blocks
    // are queued; from then on the queue holds them, as the captures bring what the
    // sink takes. maxlength bounds the queue should a capture outrun the sink.
    attr.minreq = queue_target_.ceiling() * block;
    attr.tlength = 2 * block + 2 * attr.minreq;
    attr.maxlength = attr.tlength;
    attr.prebuf = queue_target_.blocks() * block;
    attr.fragsize = static_cast<std::uint32_t>(-1);
  }
  return attr;
}

Result<void> PulseStream::connect_stream(Clock::time_point deadline) {
  pa_sample_spec spec{pulse_format(request_.format), request_.config.sample_rate,
                      static_cast<std::uint8_t>(request_.config.channels)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  const char* name = request_.capture ? "Voxhaven capture" : "Voxhaven render";
  stream_ = pa_stream_new(context_, name, &spec, &map);
  if (!stream_) return std::unexpected(error_text("Audio stream"));
  pa_stream_set_state_callback(stream_, on_stream_state, this);
  pa_stream_set_moved_callback(stream_, on_moved, this);
  // Never follow the server to another device: a lost device must surface as an error.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                              PA_STREAM_ADJUST_LATENCY);
  pa_buffer_attr attr = buffer_attr();
  int rc;
  if (request_.capture) {
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_stream_set_overflow_callback(stream_, on_overflow, this);
    rc = pa_stream_connect_record(stream_, request_.device.c_str(), &attr, flags);
  } else {
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_stream_set_underflow_callback(stream_, on_underflow, this);
    rc = pa_stream_connect_playback(stream_, request_.device.c_str(), &attr, flags, nullptr,
                                    nullptr);
  }
  if (rc < 0) return std::unexpected(error_text("Audio stream"));
  bool settled = wait(deadline, [&] {
    auto s = pa_stream_get_state(stream_);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (!settled) return std::unexpected(std::string("Audio stream did not open in time"));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY)
    return std::unexpected(error_text("Audio stream"));
  ready_ = true;
  return {};
}

Result<void> PulseStream::play() {
  auto deadline = Clock::now() + request_.timeout;
  MainloopLock hold(loop_);
  if (failed_) return std::unexpected(std::string("Audio stream has failed"));
  cork_result_ = -1;
  pa_operation* op = pa_stream_cork(stream_, 0, on_cork_done, this);
  if (!op) return std::unexpected(error_text("Audio stream"));
  bool done = wait(deadline, [&] { return cork_result_ != -1 || failed_; });
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done) return std::unexpected(std::string("Audio stream did not start in time"));
  if (cork_result_ != 1) return std::unexpected(error_text("Audio stream"));
  queue_target_.start(Clock::now());
  return {};
}

void PulseStream::close() {
  MainloopLock hold(loop_);
  closing_ = true;
  connection_->remove(this);
  if (timing_op_) {
    if (pa_operation_get_state(timing_op_) == PA_OPERATION_RUNNING) pa_operation_cancel(timing_op_);
    pa_operation_unref(timing_op_);
    timing_op_ = nullptr;
  }
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // Callbacks run on the loop's thread with this lock held, and none is registered any
  // more: none runs after this.
}

void PulseStream::fail(const std::string& message) {
  if (failed_ || closing_) return;
  failed_ = true;
  loop_.signal();
  // Errors before the stream is handed out are returned by open() instead.
  if (ready_ && request_.on_error) request_.on_error(message);
}

void PulseStream::on_stream_state(pa_stream* stream, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  s->loop_.signal();
  auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED)
    s->fail(std::string("Audio device lost: ") +
            pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
  else if (state == PA_STREAM_TERMINATED)
    s->fail("Audio stream was closed by the server");
}

void PulseStream::on_moved(pa_stream*, void* self) {
  static_cast<PulseStream*>(self)->fail("Audio stream was moved to another device");
}

void PulseStream::on_cork_done(pa_stream*, int success, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  s->cork_result_ = success ? 1 : 0;
  s->loop_.signal();
}

void PulseStream::on_read(pa_stream*, std::size_t bytes, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  s->connection_->raise_priority(s->request_.realtime_priority);
  s->read_available(bytes);
}

void PulseStream::on_write(pa_stream*, std::size_t, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  s->connection_->raise_priority(s->request_.realtime_priority);
  s->render_now();
}

// The server resumes an underrun stream where its data left off, so the time it played
// silence would stay in the route as latency for good. The next render therefore
// refills the queue and the captures drop what it left behind: the one gap the sink
// already had, and no lasting delay.
void PulseStream::keep_newest(std::size_t frames) {
  const std::size_t keep = frames * frame_bytes();
  if (staged_.empty() || staged_count_ <= keep) return;
  const std::size_t drop = staged_count_ - keep;
  staged_read_ = (staged_read_ + drop) % staged_.size();
  staged_count_ = keep;
}

void PulseStream::skip(std::size_t frames) {
  if (staged_.empty() || !flowing_) return;
  std::size_t bytes = frames * frame_bytes();
  const std::size_t now = std::min(bytes, staged_count_);
  staged_read_ = (staged_read_ + now) % staged_.size();
  staged_count_ -= now;
  owed_ = std::min(owed_ + (bytes - now), staged_.size());
}

// While the captures flow, renders what they have staged (the queue then stays at its
// target); with none flowing, renders silence on the server's requests, up to the
// target's queue.
void PulseStream::render_now() {
  if (!stream_ || failed_) return;
  const std::size_t slack = (queue_target_.blocks() - 1) * buffer_frames();
  const std::size_t stall = queue_target_.ceiling() * buffer_frames();
  if (const std::size_t ready = connection_->ready_frames(slack, stall); ready != SIZE_MAX) {
    if (ready == 0) return;
    const auto now = Clock::now();
    if (queue_target_.tick(now)) apply_render_target();
    if (now >= next_queue_check_) check_queue(now);
    render(ready * frame_bytes());
    return;
  }
  const std::size_t room = pa_stream_writable_size(stream_);
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
  if (room == static_cast<std::size_t>(-1) || !attr) return;
  // The server asks for its whole tlength at first, far more than the target.
  const std::size_t target = queue_target_.blocks() * buffer_frames() * frame_bytes();
  const std::size_t above = attr->tlength > target ? attr->tlength - target : 0;
  if (room > above) render(room - above);
}

// Asks the server, now and then, how much is queued: a stall that the sink outlasted and
// that the captures then made up for at once, or a capture clock faster than the
// sink's, leaves more queued than the target, and so more delay, for good. The answer
// comes back to on_timing.
void PulseStream::check_queue(Clock::time_point now) {
  next_queue_check_ = now + kQueueCheckInterval;
  if (timing_op_) {
    if (pa_operation_get_state(timing_op_) == PA_OPERATION_RUNNING) return;
    pa_operation_unref(timing_op_);
  }
  timing_op_ = pa_stream_update_timing_info(stream_, on_timing, this);
}

// Beyond the target and two blocks of jitter, the captures drop what is too much: one
// short jump once, where the delay would otherwise stay.
void PulseStream::on_timing(pa_stream* stream, int success, void* self) {
  auto* s = static_cast<PulseStream*>(self);
  if (!success || s->failed_ || s->closing_) return;
  const pa_timing_info* info = pa_stream_get_timing_info(stream);
  if (!info || info->write_index_corrupt || info->read_index_corrupt) return;
  const std::int64_t queued = info->write_index - info->read_index;
  const auto block = static_cast<std::int64_t>(s->buffer_frames() * s->frame_bytes());
  const std::int64_t excess = queued - static_cast<std::int64_t>(s->queue_target_.blocks()) * block;
  if (excess <= 2 * block) return;
  ++g_overruns;
  s->connection_->skip(static_cast<std::size_t>(excess) / s->frame_bytes());
}

void PulseStream::on_underflow(pa_stream*, void* self) {
  ++g_underruns;
  auto* s = static_cast<PulseStream*>(self);
  s->resync_ = true;
  if (s->queue_target_.underrun(Clock::now())) s->apply_render_target();
}

// Asks the server for the target's queue length; the answer needs no waiting for.
void PulseStream::apply_render_target() {
  if (failed_ || !stream_) return;
  pa_buffer_attr attr = buffer_attr();
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr))
    pa_operation_unref(op);
}

// Takes the `bytes` the server has just brought, a piece at a time. Every libpulse call
// costs a system call (its fork check), so the stream is not asked once more whether it
// is empty.
void PulseStream::read_available(std::size_t bytes) {
  while (!failed_ && bytes > 0) {
    const void* data = nullptr;
    std::size_t piece = 0;
    if (pa_stream_peek(stream_, &data, &piece) < 0) {
      fail(error_text("Audio capture failed"));
      return;
    }
    if (piece == 0) return;
    bytes -= std::min(bytes, piece);
    piece -= piece % frame_bytes();
    const bool staging = connection_->render_driving();
    if (staging) {
      stage(data, piece);
      flowing_ = true;
    } else {
      staged_count_ = 0;
      flowing_ = false;
      owed_ = 0;
      deliver_capture(data, piece);
    }
    pa_stream_drop(stream_);
    // After a stall the server hands over several fragments at once: each goes on at once.
    if (staging) connection_->captured();
  }
}

// Hands one captured block to the callback; a hole in the stream (no data) is silence.
void PulseStream::deliver_capture(const void* data, std::size_t bytes) {
  if (bytes == 0 || !request_.on_input) return;
  switch (request_.format) {
    case SampleFormat::F32: {
      std::size_t n = bytes / sizeof(float);
      if (!data) {
        scratch_f32_.assign(n, 0.0f);
        data = scratch_f32_.data();
      }
      request_.on_input(std::span<const float>(static_cast<const float*>(data), n));
      return;
    }
    case SampleFormat::I16: {
      std::size_t n = bytes / sizeof(std::int16_t);
      if (!data) {
        scratch_i16_.assign(n, 0);
        data = scratch_i16_.data();
      }
      request_.on_input(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), n));
      return;
    }
    default: {
      std::size_t n = bytes / sizeof(std::int16_t);
      scratch_u16_.resize(n);
      const auto* in = static_cast<const std::int16_t*>(data);
      for (std::size_t i = 0; i < n; ++i)
        scratch_u16_[i] = in ? static_cast<std::uint16_t>(in[i] ^ std::int16_t(-32768)) : 0x8000;
      request_.on_input(std::span<const std::uint16_t>(scratch_u16_.data(), n));
      return;
    }
  }
}

// Keeps captured bytes until the render stream renders them; a hole in the stream is
// silence. Bytes pile up here only while another capture lags; past the limit the
// oldest are lost down to two blocks, counted as an overrun. Bytes this capture owes
// (see owed_) are dropped first.
void PulseStream::stage(const void* data, std::size_t bytes) {
  const std::size_t block = buffer_frames() * frame_bytes();
  const std::size_t capacity = staged_.size();
  const std::size_t limit = capacity - 16 * block;
  // Judged on all it brings, what it owes too: a quiet capture that lags owes what
  // comes late, and the sound that starts in it must still count.
  if (bytes > 0) quiet_ = silent(request_.format, data, bytes);
  if (owed_ > 0) {
    const std::size_t skip = std::min(owed_, bytes);
    owed_ -= skip;
    bytes -= skip;
    if (data) data = static_cast<const std::uint8_t*>(data) + skip;
  }
  if (staged_count_ + bytes > limit) {
    // The newest two blocks (or the newest of this piece, up to the limit) remain.
    const std::size_t keep = std::max(2 * block, std::min(bytes, limit));
    if (bytes > keep) {
      if (data) data = static_cast<const std::uint8_t*>(data) + (bytes - keep);
      bytes = keep;
    }
    const std::size_t drop = staged_count_ + bytes - keep;
    staged_read_ = (staged_read_ + drop) % capacity;
    staged_count_ -= drop;
    ++g_overruns;
  }
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t write_at = (staged_read_ + staged_count_) % capacity;
    const std::size_t piece = std::min(bytes - done, capacity - write_at);
    if (data)
      std::memcpy(staged_.data() + write_at, static_cast<const std::uint8_t*>(data) + done, piece);
    else
      std::memset(staged_.data() + write_at, 0, piece);
    staged_count_ += piece;
    done += piece;
  }
}

// Hands over the frames the render stream is about to render. Where this capture lags
// the others it hands over fewer, and the engine pads it; a quiet one pads itself with
// the silence it brings, which is no gap in what is heard.
void PulseStream::pull(std::size_t frames) {
  if (failed_ || staged_.empty()) return;
  const std::size_t bytes = frames * frame_bytes();
  const std::size_t take = std::min(bytes, staged_count_);
  if (flowing_) owed_ = std::min(owed_ + (bytes - take), staged_.size());
  const std::size_t pad = flowing_ && quiet_ ? bytes - take : 0;
  if (take + pad == 0) return;
  const std::size_t capacity = staged_.size();
  const std::size_t first = std::min(take, capacity - staged_read_);
  std::memcpy(pulled_.data(), staged_.data() + staged_read_, first);
  std::memcpy(pulled_.data() + first, staged_.data(), take - first);
  std::memset(pulled_.data() + take, 0, pad);
  staged_read_ = (staged_read_ + take) % capacity;
  staged_count_ -= take;
  deliver_capture(pulled_.data(), take + pad);
}

// Renders `bytes`, each capture handing over its part just before. The blocks are mixed
// here and copied by pa_stream_write: one libpulse call (and system call) per piece
// fewer than writing into a buffer it lends, for a copy of a few kilobytes.
void PulseStream::render(std::size_t bytes) {
  // Mixes as much of `bytes` as `rendered` holds; gives the mixed bytes.
  const auto mix = [&](auto& rendered) {
    using Sample = typename std::remove_reference_t<decltype(rendered)>::value_type;
    std::size_t size = std::min(bytes, rendered.size() * sizeof(Sample));
    size -= size % frame_bytes();
    connection_->before_render(size / frame_bytes());
    std::span<Sample> block(rendered.data(), size / sizeof(Sample));
    std::ranges::fill(block, Sample{});
    if (request_.on_output) request_.on_output(block);
    return std::pair{static_cast<const void*>(rendered.data()), size};
  };
  while (!failed_ && bytes >= frame_bytes()) {
    const auto [buffer, size] =
        request_.format == SampleFormat::F32 ? mix(rendered_f32_) : mix(rendered_i16_);
    if (pa_stream_write(stream_, buffer, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      fail(error_text("Audio render failed"));
      return;
    }
    bytes -= size;
    if (resync_) {
      resync_ = false;
      connection_->resync(buffer_frames());
    }
  }
}

}  // namespace

Result<std::shared_ptr<Connection>> connect(std::chrono::milliseconds timeout) {
  auto connection = std::make_shared<Connection>();
  if (auto connected = connection->connect(Clock::now() + timeout); !connected)
    return std::unexpected(connected.error());
  return connection;
}

bool broken(const Connection& connection) { return connection.broken.load(); }

Result<std::unique_ptr<Stream>> open_stream(std::shared_ptr<Connection> connection,
                                            StreamRequest request) {
  const auto& config = request.config;
  if (!format_allowed(request.format, request.capture))
    return std::unexpected("Audio stream: sample format " +
                           std::string(sample_format_name(request.format)) +
                           " is not supported in this direction");
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0 ||
      config.sample_rate > PA_RATE_MAX || config.buffer_size.fixed_frames == 0u)
    return std::unexpected(std::string("Audio stream: invalid stream configuration"));
  auto stream = std::make_unique<PulseStream>(std::move(connection), std::move(request));
  if (auto opened = stream->open(); !opened) return std::unexpected(opened.error());
  return stream;
}

std::uint64_t underrun_count() { return g_underruns.load(); }
std::uint64_t overrun_count() { return g_overruns.load(); }

}  // namespace voxhaven::audio::pulse
