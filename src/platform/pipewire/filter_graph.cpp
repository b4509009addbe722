/*
 * Carries audio streams over one shared PipeWire filter node, in which capture callbacks run ahead
 * of render callbacks within a cycle. connect() starts a loop thread and learns the server's clock
 * and objects; open() adds a slot and rebuilds the whole node, since a node is built with a fixed
 * set of ports. The loop lock guards the slots, the picture of the server and the node, while the
 * real-time thread reaches slots through the node and reads their play and failure flags as
 * atomics. A node must therefore be destroyed before its slots change or go.
 */
#include "platform/pipewire/filter_graph.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <list>
#include <vector>

#include "base/loop_lock.h"
#include "base/thread_setup.h"
#include "platform/pipewire/graph_picture.h"
#include "platform/pipewire/graph_query.h"

namespace voxhaven::audio::pw {
namespace {

using Clock = std::chrono::steady_clock;
using ThreadLoopLock = LoopLock<pw_thread_loop, pw_thread_loop_lock, pw_thread_loop_unlock>;

// The largest quantum a PipeWire graph runs (default.clock.quantum-limit).
constexpr std::uint32_t kMaxFrames = 8192;
constexpr std::uint16_t kMaxChannels = 64;

// Process-wide totals over all graphs. The real-time thread adds to them without a lock, and
// relaxed order is enough because no other data depends on them.
std::atomic<std::uint64_t> g_late_cycles{0};
std::atomic<std::uint64_t> g_skipped_cycles{0};

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool format_allowed(SampleFormat format, bool capture) {
  if (format == SampleFormat::F32 || format == SampleFormat::I16) return true;
  return capture && format == SampleFormat::U16;
}

// Scales by 32767 on both sides, so -1.0 gives -32767 and 0.5 gives 16384. NaN becomes silence
// first, because clamp would pass it through and lrint has no defined result for it.
std::int16_t to_i16(float x) {
  if (!(x == x)) return 0;
  return static_cast<std::int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

// One stream: its request, its ports and links in the current node, and the scratch
// its real-time work uses (sized once, so a cycle never allocates).
struct Slot {
  std::uint32_t id = 0;
  StreamRequest request;
  std::uint16_t channels = 0;
  // The block size this stream asked for; the smallest one among the streams that have not failed
  // sets the node's latency.
  std::uint32_t buffer_frames = 0;
  // Set on the loop thread, read on the real-time thread.
  std::atomic<bool> playing{false};
  std::atomic<bool> failed{false};
  bool ready = false;  // handed out: errors go to the callback from now on
  std::string failure;
  // The current node's ports of this stream, one per channel.
  std::vector<void*> ports;
  // Made once in open() and reused for each new node, so the ports can be found again in the
  // registry by name.
  std::vector<std::string> port_names;
  // Set once linking starts, so that the loss of this device's node can be traced to the stream;
  // invalid while unlinked.
  std::uint32_t target_node = SPA_ID_INVALID;
  // Real-time scratch.
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  std::vector<float*> buffers;
};

// Follows one link from its creation until its node is retired. PipeWire holds this object's
// address as listener data, so it must not move or be freed while the hooks are attached.
struct LinkWatch {
  FilterGraph::Impl* impl = nullptr;
  Slot* slot = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook proxy_hook{};
  spa_hook link_hook{};
  bool settled = false;  // reached paused or active, or failed
};

// One filter node with the ports of every stream at the time it was made. It owns its
// filter and the listener on it, and releases both (with the loop lock held) however
// far it was built.
struct Generation {
  Generation() = default;
  ~Generation() {
    if (!filter) return;
    if (listening) spa_hook_remove(&hook);
    pw_filter_destroy(filter);
  }
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  FilterGraph::Impl* impl = nullptr;
  pw_filter* filter = nullptr;
  spa_hook hook{};
  bool listening = false;
  std::vector<Slot*> captures;
  std::vector<Slot*> renders;
  std::uint32_t node_id = SPA_ID_INVALID;
  pw_filter_state state = PW_FILTER_STATE_UNCONNECTED;
  std::string error;
  // Touched on the real-time thread only.
  std::uint64_t next_position = 0;
  // False until the first cycle, which has no predecessor to compare its position with.
  bool have_position = false;
};

struct FilterGraph::Impl {
  GraphOptions options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_hook{};
  spa_hook registry_hook{};
  GraphPicture picture;
  ClockLimits clock;
  // Highest sync number the server has answered; -1 means none yet.
  int done_seq = -1;
  // Set once and not cleared again: a graph that lost its connection stays unusable, and open()
  // refuses with broken_text.
  std::atomic<bool> broken{false};
  std::string broken_text;
  std::uint32_t next_slot_id = 1;
  std::list<std::unique_ptr<Slot>> slots;  // in opening order
  std::unique_ptr<Generation> generation;
  std::list<std::unique_ptr<LinkWatch>> links;

  ~Impl();

  // Waits with the loop lock held until `done` holds; false on timeout.
  template <class Done>
  bool wait(Clock::time_point deadline, Done done) {
    // The condition is tested before sleeping and after each wake-up, since a signal says that
    // something changed but not what. The timed wait gives up the loop lock while asleep, which
    // lets the callbacks run and change the state being tested.
    while (!done()) {
      // The remaining time is worked out anew on each pass, so repeated wake-ups cannot stretch
      // the deadline.
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      timespec abstime{};
      pw_thread_loop_get_time(loop, &abstime, left.count());
      pw_thread_loop_timed_wait_full(loop, &abstime);
    }
    return true;
  }
  // The server answers requests in order, so once this sync is answered, the events caused by
  // earlier requests have been handled too. A lost connection ends the wait early and counts as
  // failure.
  bool roundtrip(Clock::time_point deadline) {
    int seq = pw_core_sync(core, PW_ID_CORE, 0);
    return wait(deadline, [&] { return done_seq >= seq || broken.load(); }) && !broken.load();
  }
  void signal() { pw_thread_loop_signal(loop, false); }

  void fail(Slot& slot, const std::string& message);
  void fail_all(const std::string& message);
  void lose_connection(const std::string& message);
  void retire_generation();
  Result<void> rebuild(Clock::time_point deadline);
  Result<void> link_slot(Slot& slot);
  void close(Slot* slot);

  static void on_core_info(void* data, const pw_core_info* info);
  static void on_core_done(void* data, std::uint32_t id, int seq);
  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type,
                        std::uint32_t, const spa_dict* props);
  static void on_global_remove(void* data, std::uint32_t id);
  static void on_filter_state(void* data, pw_filter_state old, pw_filter_state state,
                              const char* error);
  static void on_process(void* data, spa_io_position* position);
  static void on_link_info(void* data, const pw_link_info* info);
  static void on_link_error(void* data, int seq, int res, const char* message);
  static void on_link_removed(void* data);
};

namespace {

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = FilterGraph::Impl::on_core_info,
    .done = FilterGraph::Impl::on_core_done,
    .error = FilterGraph::Impl::on_core_error,
};
const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = FilterGraph::Impl::on_global,
    .global_remove = FilterGraph::Impl::on_global_remove,
};
const pw_link_events kLinkEvents = {
    .version = PW_VERSION_LINK_EVENTS,
    .info = FilterGraph::Impl::on_link_info,
};
const pw_proxy_events kLinkProxyEvents = {
    .version = PW_VERSION_PROXY_EVENTS,
    .removed = FilterGraph::Impl::on_link_removed,
    .error = FilterGraph::Impl::on_link_error,
};

// Hands captured samples to one stream's callback in the format it asked for.
void deliver_capture(Slot& s, std::uint32_t frames) {
  const std::uint16_t channels = s.channels;
  // The port buffers are fetched before the play check, so a paused or failed stream still takes
  // its buffers each cycle.
  for (std::uint16_t c = 0; c < channels; ++c)
    s.buffers[c] = static_cast<float*>(pw_filter_get_dsp_buffer(s.ports[c], frames));
  if (!s.playing.load(std::memory_order_acquire) || s.failed.load(std::memory_order_relaxed) ||
      !s.request.on_input)
    return;
  // Fits the scratch because on_process() caps frames at kMaxFrames and open() sized the scratch
  // for that many frames per channel.
  const std::size_t n = static_cast<std::size_t>(frames) * channels;
  float* out = s.f32.data();
  // Interleaves the mono port buffers: with two channels, frame 3 of channel 1 lands at index 7. A
  // port without a buffer contributes silence, so the callback still gets a full block.
  for (std::uint16_t c = 0; c < channels; ++c) {
    const float* in = s.buffers[c];
    for (std::uint32_t f = 0; f < frames; ++f) out[f * channels + c] = in ? in[f] : 0.0f;
  }
  switch (s.request.format) {
    case SampleFormat::I16:
      for (std::size_t i = 0; i < n; ++i) s.i16[i] = to_i16(out[i]);
      s.request.on_input(std::span<const std::int16_t>(s.i16.data(), n));
      return;
    case SampleFormat::U16:
      // Flipping the top bit moves the signed range to the unsigned one: silence 0 becomes 32768,
      // -32767 becomes 1 and 32767 becomes 65535.
      for (std::size_t i = 0; i < n; ++i)
        s.u16[i] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(out[i])) ^ 0x8000u);
      s.request.on_input(std::span<const std::uint16_t>(s.u16.data(), n));
      return;
    default: s.request.on_input(std::span<const float>(out, n)); return;
  }
}

// Asks one stream's callback for a block and spreads it over its ports.
void fill_render(Slot& s, std::uint32_t frames) {
  const std::uint16_t channels = s.channels;
  // Outputs are zeroed before any early return; otherwise a paused or failed stream would leave
  // whatever the buffer held before to be played.
  for (std::uint16_t c = 0; c < channels; ++c) {
    s.buffers[c] = static_cast<float*>(pw_filter_get_dsp_buffer(s.ports[c], frames));
    if (s.buffers[c]) std::fill_n(s.buffers[c], frames, 0.0f);
  }
  if (!s.playing.load(std::memory_order_acquire) || s.failed.load(std::memory_order_relaxed) ||
      !s.request.on_output)
    return;
  const std::size_t n = static_cast<std::size_t>(frames) * channels;
  if (s.request.format == SampleFormat::I16) {
    // Cleared for each call, so that a callback which fills only part of the block leaves silence
    // behind and not the previous cycle's samples.
    std::fill_n(s.i16.data(), n, std::int16_t{0});
    s.request.on_output(std::span<std::int16_t>(s.i16.data(), n));
    for (std::uint16_t c = 0; c < channels; ++c) {
      float* out = s.buffers[c];
      if (!out) continue;
      // Dividing by 32768 keeps the full range inside [-1, 1): -32768 gives exactly -1.0 and 32767
      // just under 1.0.
      for (std::uint32_t f = 0; f < frames; ++f)
        out[f] = static_cast<float>(s.i16[f * channels + c]) / 32768.0f;
    }
    return;
  }
  std::fill_n(s.f32.data(), n, 0.0f);
  s.request.on_output(std::span<float>(s.f32.data(), n));
  for (std::uint16_t c = 0; c < channels; ++c) {
    float* out = s.buffers[c];
    if (!out) continue;
    for (std::uint32_t f = 0; f < frames; ++f) out[f] = s.f32[f * channels + c];
  }
}

}  // namespace

// Every capture before any render, in one call: what the sources produced this cycle
// is mixed into what the sinks consume this cycle.
void FilterGraph::Impl::on_process(void* data, spa_io_position* position) {
  setup_thread();  // the data thread starts with every fatal signal blocked
  auto* gen = static_cast<Generation*>(data);
  if (!position) return;
  const std::uint64_t duration = position->clock.duration;
  // The scratch holds kMaxFrames per channel, so a longer cycle is cut to that length; the
  // position below still advances by the full duration.
  const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, kMaxFrames));
  // A cycle should start where the last one ended. After position 1024 with duration 256 the next
  // is expected at 1280; 1536 adds one to the count, as would a larger jump.
  if (gen->have_position && position->clock.position != gen->next_position)
    g_skipped_cycles.fetch_add(1, std::memory_order_relaxed);
  gen->next_position = position->clock.position + duration;
  gen->have_position = true;
  for (Slot* s : gen->captures) deliver_capture(*s, frames);
  for (Slot* s : gen->renders) fill_render(*s, frames);
  // Finished after the cycle's deadline: the sinks had to go on without this cycle.
  if (position->clock.next_nsec != 0 && monotonic_ns() > position->clock.next_nsec)
    g_late_cycles.fetch_add(1, std::memory_order_relaxed);
}

FilterGraph::Impl::~Impl() {
  // No loop means connect() failed before anything else was made. The later steps test each member
  // likewise, because this also cleans up after a partly finished connect().
  if (!loop) return;
  {
    // The loop thread is still running here, so the node, registry and core are taken down under
    // its lock. Each listener goes before its object, so no callback arrives during the teardown.
    const ThreadLoopLock hold(loop);
    retire_generation();
    if (registry) {
      spa_hook_remove(&registry_hook);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
      spa_hook_remove(&core_hook);
      pw_core_disconnect(core);
    }
  }
  // Stopping joins the loop thread, which may need the lock to finish, so the lock's scope has to
  // end first. The context uses the loop and is destroyed before it.
  pw_thread_loop_stop(loop);
  if (context) pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
}

// Runs with the loop lock held, either on the loop thread or on a thread that is opening or
// closing a stream, and on_error is called from there.
void FilterGraph::Impl::fail(Slot& slot, const std::string& message) {
  // Only the first failure counts: one lost device can also break several links, and the exchange
  // keeps the first message and prevents a second callback.
  if (slot.failed.exchange(true)) return;
  slot.failure = message;
  // Errors before the stream is handed out are returned by open() instead.
  if (slot.ready && slot.request.on_error) slot.request.on_error(message);
  signal();
}

void FilterGraph::Impl::fail_all(const std::string& message) {
  for (auto& slot : slots) fail(*slot, message);
}

void FilterGraph::Impl::lose_connection(const std::string& message) {
  // The flag is raised before the streams are failed, so waits that wake up see the broken
  // connection and stop.
  if (broken.exchange(true)) return;
  broken_text = message;
  fail_all(message);
  signal();
}

void FilterGraph::Impl::on_core_info(void* data, const pw_core_info* info) {
  // These properties arrive before the first sync is answered, so the clock is known by the time
  // connect() returns.
  if (info && info->props) static_cast<Impl*>(data)->clock = clock_limits(info->props);
}

void FilterGraph::Impl::on_core_done(void* data, std::uint32_t id, int seq) {
  auto* impl = static_cast<Impl*>(data);
  if (id == PW_ID_CORE) {
    // Keeping the maximum lets one later answer satisfy a wait for an earlier number as well.
    impl->done_seq = std::max(impl->done_seq, seq);
    impl->signal();
  }
}

void FilterGraph::Impl::on_core_error(void* data, std::uint32_t id, int, int res,
                                      const char* message) {
  auto* impl = static_cast<Impl*>(data);
  if (id != PW_ID_CORE) return;  // a proxy's own error reaches its listener
  impl->lose_connection(std::string("Lost the connection to the audio server: ") +
                        (message ? message : std::strerror(-res)));
}

void FilterGraph::Impl::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                  std::uint32_t, const spa_dict* props) {
  auto* impl = static_cast<Impl*>(data);
  impl->picture.add_global(id, type, props);
  impl->signal();
}

void FilterGraph::Impl::on_global_remove(void* data, std::uint32_t id) {
  auto* impl = static_cast<Impl*>(data);
  const NodeRecord* node = impl->picture.node(id);
  // Copied ahead of the removal, so the message does not depend on the record still being there.
  std::string description = node ? node->description : "";
  impl->picture.remove_global(id);
  if (!node) return;
  for (auto& slot : impl->slots)
    if (slot->target_node == id)
      impl->fail(*slot, "Audio device lost: " + description + " is gone");
  // Our own node vanished, which takes the ports of all the streams with it, not just those of one
  // device.
  if (impl->generation && impl->generation->node_id == id)
    impl->fail_all("Audio stream was removed by the server");
}

void FilterGraph::Impl::on_filter_state(void* data, pw_filter_state, pw_filter_state state,
                                        const char* error) {
  auto* gen = static_cast<Generation*>(data);
  Impl* impl = gen->impl;
  gen->state = state;
  // The id is invalid until the server has bound the node; rebuild() waits for it, because the
  // registry lists ports by node id.
  gen->node_id = pw_filter_get_node_id(gen->filter);
  if (state == PW_FILTER_STATE_ERROR) {
    gen->error = error ? error : "unknown error";
    impl->fail_all("Audio stream failed: " + gen->error);
  }
  impl->signal();
}

void FilterGraph::Impl::on_link_info(void* data, const pw_link_info* info) {
  auto* watch = static_cast<LinkWatch*>(data);
  if (!info) return;
  // A failed link settles as well; otherwise rebuild() would wait for it until the deadline.
  if (info->state == PW_LINK_STATE_ERROR) {
    watch->settled = true;
    watch->impl->fail(*watch->slot, std::string("Audio stream: link failed: ") +
                                        (info->error ? info->error : "unknown error"));
  } else if (info->state >= PW_LINK_STATE_PAUSED) {
    // Paused is far enough: the link is negotiated and has its buffers, and it turns active only
    // when the graph runs.
    watch->settled = true;
  }
  watch->impl->signal();
}

void FilterGraph::Impl::on_link_error(void* data, int, int res, const char* message) {
  auto* watch = static_cast<LinkWatch*>(data);
  // Creating a link is asynchronous, so a refusal by the server arrives here and not as a null
  // proxy in link_slot().
  watch->settled = true;
  watch->impl->fail(*watch->slot, std::string("Audio stream: cannot link to ") +
                                      watch->slot->request.description + ": " +
                                      (message ? message : std::strerror(-res)));
}

// Someone else removed one of our links: the stream no longer reaches its device.
void FilterGraph::Impl::on_link_removed(void* data) {
  auto* watch = static_cast<LinkWatch*>(data);
  watch->settled = true;
  watch->impl->fail(*watch->slot,
                    "Audio stream was disconnected from " + watch->slot->request.description);
}

// Drops the current node with its ports and links; its process() has ended when the
// filter is destroyed.
void FilterGraph::Impl::retire_generation() {
  // Both hooks are removed before the proxy is destroyed: our own teardown must not be reported as
  // a lost link, nor a callback reach a freed watch.
  for (auto& watch : links) {
    spa_hook_remove(&watch->link_hook);
    spa_hook_remove(&watch->proxy_hook);
    pw_proxy_destroy(watch->proxy);
  }
  links.clear();
  generation.reset();
  // Only after the filter is gone, since its process callback reads these port lists. Resetting
  // the target keeps a device that leaves later from failing a stream that is not linked to it.
  for (auto& slot : slots) {
    slot->ports.clear();
    slot->target_node = SPA_ID_INVALID;
  }
}

// Links one stream's ports to its device: channel c to the device's channel c; a
// stream with more channels than the device repeats the device's channels, and a
// render stream with fewer spreads its channels over the device's.
Result<void> FilterGraph::Impl::link_slot(Slot& slot) {
  const StreamRequest& r = slot.request;
  const NodeRecord* target = picture.node_named(r.node_name);
  if (!target) return std::unexpected("Audio device not found: " + r.description);
  // Data flows from output ports to input ports: capturing needs the device's output side, or its
  // monitor ports on request, and rendering needs its input side.
  const auto device_ports = r.capture ? picture.ports_of(target->id, true, r.monitor)
                                      : picture.ports_of(target->id, false, false);
  if (device_ports.empty()) return std::unexpected("Audio device has no ports: " + r.description);
  slot.target_node = target->id;
  const std::uint32_t own_node = generation->node_id;
  auto link = [&](const PortRecord& out_port, std::uint32_t out_node, const PortRecord& in_port,
                  std::uint32_t in_node) -> Result<void> {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out_node);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out_port.id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in_node);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in_port.id);
    // Without lingering, the link goes away with our connection and is not left behind on the
    // server.
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    // The request has already been written from the dictionary, and the call does not take
    // ownership, so the properties are released on success and failure alike.
    pw_properties_free(props);
    if (!proxy)
      return std::unexpected(std::string("Audio stream: cannot link: ") + std::strerror(errno));
    // Held by pointer, so its address stays the same when ownership moves into the list after the
    // listeners have been attached.
    auto watch = std::make_unique<LinkWatch>();
    watch->impl = this;
    watch->slot = &slot;
    watch->proxy = proxy;
    pw_proxy_add_listener(proxy, &watch->proxy_hook, &kLinkProxyEvents, watch.get());
    pw_proxy_add_object_listener(proxy, &watch->link_hook, &kLinkEvents, watch.get());
    links.push_back(std::move(watch));
    return {};
  };
  const std::size_t device_count = device_ports.size();
  for (std::uint16_t c = 0; c < slot.channels; ++c) {
    // Links are made by global port id, which the registry supplies; the handles in slot.ports do
    // not carry it.
    const PortRecord* own = picture.port_named(own_node, slot.port_names[c]);
    if (!own) return std::unexpected(std::string("Audio stream: its ports did not appear"));
    if (r.capture) {
      // Four stream channels on a two-port device read device ports 0, 1, 0, 1.
      if (auto done = link(device_ports[c % device_count], target->id, *own, own_node); !done)
        return done;
    } else {
      // Steps by the stream's channel count: stereo on six ports sends channel 0 to ports 0, 2, 4
      // and channel 1 to 1, 3, 5. A channel numbered at or beyond the port count gets no link
      // here.
      for (std::size_t d = c; d < device_count; d += slot.channels) {
        if (auto done = link(*own, own_node, device_ports[d], target->id); !done) return done;
      }
    }
  }
  return {};
}

// Replaces the node with one that carries the ports of every stream still open, and
// links each stream that has not failed.
Result<void> FilterGraph::Impl::rebuild(Clock::time_point deadline) {
  // The old node goes first, even if the new one cannot be built, so each rebuild interrupts the
  // streams already running.
  retire_generation();
  if (slots.empty() || broken.load()) return {};

  // Zero marks that no live stream has been seen. The smallest request wins, as all streams share
  // one cycle: 480 and 256 frames give 256.
  std::uint32_t latency = 0;
  for (auto& slot : slots)
    if (!slot->failed.load())
      latency = latency == 0 ? slot->buffer_frames : std::min(latency, slot->buffer_frames);
  if (latency == 0) return {};
  // The upper bound is raised to at least the lower one, because clamp is undefined when its
  // bounds are reversed.
  latency = std::clamp(latency, clock.min_quantum, std::max(clock.min_quantum, clock.max_quantum));

  // Kept local until its ports are complete, so that an early return destroys the half-built
  // filter and its listener.
  auto gen = std::make_unique<Generation>();
  gen->impl = this;
  // Wanting a driver and always processing keep the cycles running even while no port is linked to
  // a device.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE, "DSP",
      PW_KEY_NODE_NAME, "quellora-voxhaven", PW_KEY_NODE_DESCRIPTION, "Quellora Voxhaven",
      PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
  // Written as frames over rate, such as 256/48000.
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", latency, clock.rate);
  // The new filter takes ownership of the properties, so they are not freed here, not even on
  // failure.
  gen->filter = pw_filter_new(core, "Quellora Voxhaven", props);
  if (!gen->filter) return std::unexpected(std::string("Audio stream: ") + std::strerror(errno));
  // Static because the listener keeps a pointer to this table for as long as it is attached.
  static const pw_filter_events events = {
      .version = PW_VERSION_FILTER_EVENTS,
      .state_changed = on_filter_state,
      .process = on_process,
  };
  pw_filter_add_listener(gen->filter, &gen->hook, &events, gen.get());
  gen->listening = true;

  // Counted per direction over all streams together, since they share the node; exactly max_ports
  // is still accepted.
  std::uint32_t port_count[2] = {0, 0};  // inputs, outputs
  for (auto& slot : slots) {
    // A failed stream stays in the list until its owner closes it, but gets no ports and cannot
    // hold up the others.
    if (slot->failed.load()) continue;
    slot->ports.clear();
    for (std::uint16_t c = 0; c < slot->channels; ++c) {
      if (++port_count[slot->request.capture ? 0 : 1] > options.max_ports)
        return std::unexpected(std::string("Audio stream: cannot add a port"));
      pw_properties* port_props =
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                            slot->port_names[c].c_str(), nullptr);
      void* port = pw_filter_add_port(
          gen->filter, slot->request.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
          PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(std::uint64_t), port_props, nullptr, 0);
      if (!port) return std::unexpected(std::string("Audio stream: cannot add a port"));
      slot->ports.push_back(port);
    }
    (slot->request.capture ? gen->captures : gen->renders).push_back(slot.get());
  }
  Generation* current = gen.get();
  // Stored before connecting, so callbacks that look up the current node find it. Its stream lists
  // are complete by now and stay unchanged, which lets the real-time thread walk them without a
  // lock.
  generation = std::move(gen);
  // The flag has process run directly on the real-time data thread instead of the loop thread.
  if (pw_filter_connect(current->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
    return std::unexpected(std::string("Audio stream: cannot connect"));

  // The node and every one of its ports must be in the registry before they can be linked.
  auto ports_listed = [&] {
    if (current->node_id == SPA_ID_INVALID) return false;
    for (Slot* s : current->captures)
      for (auto& name : s->port_names)
        if (!picture.port_named(current->node_id, name)) return false;
    for (Slot* s : current->renders)
      for (auto& name : s->port_names)
        if (!picture.port_named(current->node_id, name)) return false;
    return true;
  };
  // Ends on a lost connection or a filter error as well as on success, so the tests after it go
  // from the most specific cause down to the plain timeout.
  const bool appeared = wait(deadline, [&] {
    if (current->node_id == SPA_ID_INVALID)
      current->node_id = pw_filter_get_node_id(current->filter);
    return broken.load() || current->state == PW_FILTER_STATE_ERROR || ports_listed();
  });
  if (broken.load()) return std::unexpected(broken_text);
  if (current->state == PW_FILTER_STATE_ERROR)
    return std::unexpected("Audio stream failed: " + current->error);
  if (!appeared) return std::unexpected(std::string("Audio stream did not open in time"));

  // A device that cannot be linked fails its own stream only; the rebuild goes on for the rest,
  // and open() checks its new stream separately.
  for (auto& slot : slots) {
    if (slot->failed.load()) continue;
    if (auto linked = link_slot(*slot); !linked) fail(*slot, linked.error());
  }
  // Gives the server the chance to answer each link request, so immediate refusals have marked
  // their streams before the links are waited for.
  if (!roundtrip(deadline))
    return std::unexpected(broken.load() ? broken_text : "Audio stream did not open in time");
  // Links of a stream that has failed are not waited for. With no links at all the test holds at
  // once.
  const bool settled = wait(deadline, [&] {
    if (broken.load()) return true;
    return std::all_of(links.begin(), links.end(),
                       [](const auto& w) { return w->settled || w->slot->failed.load(); });
  });
  if (broken.load()) return std::unexpected(broken_text);
  if (!settled) {
    // A stuck link costs just its own stream; the rebuild itself still succeeds.
    for (auto& w : links)
      if (!w->settled) fail(*w->slot, "Audio stream did not open in time");
  }
  return {};
}

void FilterGraph::Impl::close(Slot* slot) {
  const ThreadLoopLock hold(loop);
  // The node that runs this stream goes first; the others are linked again without it.
  retire_generation();
  // Frees the slot, which is possible only now that no node refers to it.
  slots.remove_if([slot](const auto& s) { return s.get() == slot; });
  if (!broken.load() && !slots.empty()) (void)rebuild(Clock::now() + options.timeout);
}

namespace {

// Handle for one opened stream. The shared pointer keeps the graph, and so the slot behind the raw
// pointers, alive until the stream is destroyed.
class GraphStream final : public Stream {
 public:
  GraphStream(std::shared_ptr<FilterGraph> graph, FilterGraph::Impl* impl, Slot* slot)
      : graph_(std::move(graph)), impl_(impl), slot_(slot) {}
  // Runs before the members are released, so the graph still exists. It can block up to the
  // graph's timeout while the remaining streams are linked again.
  ~GraphStream() override { impl_->close(slot_); }

  Result<void> play() override {
    // Under the lock, a failure from the loop thread comes either wholly before this check or
    // after it.
    const ThreadLoopLock hold(impl_->loop);
    if (slot_->failed.load())
      return std::unexpected(slot_->failure.empty() ? "Audio stream has failed" : slot_->failure);
    // Pairs with the acquire load in the process callbacks. It needs no rebuild: the ports are
    // linked already and have carried silence until now.
    slot_->playing.store(true, std::memory_order_release);
    return {};
  }

 private:
  std::shared_ptr<FilterGraph> graph_;
  FilterGraph::Impl* impl_;
  Slot* slot_;
};

}  // namespace

Result<std::shared_ptr<FilterGraph>> FilterGraph::connect(GraphOptions options) {
  ensure_initialised();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // One deadline covers the whole attempt.
  const auto deadline = Clock::now() + options.timeout;
  impl->loop = pw_thread_loop_new("voxhaven-pipewire", nullptr);
  if (!impl->loop) return std::unexpected(std::string("Audio server unavailable: out of memory"));
  // client-rt.conf: the data thread that runs process() gets real-time scheduling.
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf",
                                                   PW_KEY_APP_NAME, "Quellora Voxhaven", nullptr),
                                 0);
  if (!impl->context)
    return std::unexpected(std::string("Audio server unavailable: out of memory"));
  if (pw_thread_loop_start(impl->loop) < 0)
    return std::unexpected(std::string("Audio server unavailable: cannot start its thread"));
  // Carries the outcome out of the locked scope: on failure the destructor stops the loop thread,
  // which must not happen while this thread holds the lock.
  Result<void> ready;
  {
    const ThreadLoopLock hold(impl->loop);
    impl->core = pw_context_connect(impl->context, nullptr, 0);
    if (!impl->core) {
      ready = std::unexpected(connect_failure(errno));
    } else {
      pw_core_add_listener(impl->core, &impl->core_hook, &kCoreEvents, impl.get());
      impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(impl->registry, &impl->registry_hook, &kRegistryEvents, impl.get());
      // The sync follows the registry request, so its answer means that the existing devices and
      // the clock have been received.
      if (!impl->roundtrip(deadline))
        ready = std::unexpected(impl->broken.load() ? impl->broken_text
                                                    : "Audio server did not answer in time");
    }
  }
  if (!ready) return std::unexpected(ready.error());
  return std::make_shared<FilterGraph>(std::move(impl));
}

FilterGraph::FilterGraph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the pointer needs the complete Impl type.
FilterGraph::~FilterGraph() = default;

bool FilterGraph::broken() const { return impl_->broken.load(); }

std::uint32_t FilterGraph::rate() const {
  // The clock is rewritten on the loop thread whenever the server sends new core properties.
  const ThreadLoopLock hold(impl_->loop);
  return impl_->clock.rate;
}

Result<std::unique_ptr<Stream>> FilterGraph::open(StreamRequest request) {
  const StreamConfig& config = request.config;
  if (!format_allowed(request.format, request.capture))
    return std::unexpected("Audio stream: sample format " +
                           std::string(sample_format_name(request.format)) +
                           " is not supported in this direction");
  // Only an explicit size of zero is refused; an absent one passes this test and takes the
  // request's default further down.
  if (config.channels == 0 || config.channels > kMaxChannels ||
      config.buffer_size.fixed_frames == 0u)
    return std::unexpected(std::string("Audio stream: invalid stream configuration"));
  Impl& impl = *impl_;
  const auto deadline = Clock::now() + impl.options.timeout;
  const ThreadLoopLock hold(impl.loop);
  if (impl.broken.load()) return std::unexpected(impl.broken_text);
  // There is no resampling here, so a stream has to match the graph's rate exactly.
  if (config.sample_rate != impl.clock.rate) {
    return std::unexpected("Audio stream: " + std::to_string(config.sample_rate) +
                           " Hz is not the graph's rate (" + std::to_string(impl.clock.rate) +
                           " Hz)");
  }
  // A device that is gone fails here, without disturbing the streams already linked.
  if (!impl.roundtrip(deadline) || !impl.picture.node_named(request.node_name)) {
    return std::unexpected(impl.broken.load() ? impl.broken_text
                                              : "Audio device not found: " + request.description);
  }
  auto slot = std::make_unique<Slot>();
  slot->id = impl.next_slot_id++;
  slot->channels = config.channels;
  slot->buffer_frames = config.buffer_size.fixed_frames.value_or(request.default_buffer_frames);
  // The slot id keeps names unique within the node: capture stream 3, channel 1 is vx_in_3_1.
  for (std::uint16_t c = 0; c < config.channels; ++c)
    slot->port_names.push_back((request.capture ? "vx_in_" : "vx_out_") + std::to_string(slot->id) +
                               "_" + std::to_string(c));
  // Stereo needs 8192 * 2 = 16384 samples. The float scratch is made for each format, since
  // capture interleaves in it before converting.
  const std::size_t samples = static_cast<std::size_t>(kMaxFrames) * config.channels;
  slot->f32.assign(samples, 0.0f);
  if (request.format == SampleFormat::I16) slot->i16.assign(samples, 0);
  if (request.format == SampleFormat::U16) slot->u16.assign(samples, 0);
  slot->buffers.assign(config.channels, nullptr);
  // Moved last, because config refers into request and is read up to this point.
  slot->request = std::move(request);
  Slot* raw = slot.get();
  impl.slots.push_back(std::move(slot));

  // The slot must be in the list by now, as rebuild() takes its streams from there.
  Result<void> built = impl.rebuild(deadline);
  // rebuild() reports success even if single streams failed, so this stream's own flag decides
  // too.
  if (built && raw->failed.load()) built = std::unexpected(raw->failure);
  if (!built) {
    // Take the stream out again; the others are linked without it.
    impl.retire_generation();
    impl.slots.remove_if([raw](const auto& s) { return s.get() == raw; });
    if (!impl.broken.load() && !impl.slots.empty())
      (void)impl.rebuild(Clock::now() + impl.options.timeout);
    return std::unexpected(built.error());
  }
  // Set under the lock after the last check, so a failure is either returned from here or passed
  // to on_error.
  raw->ready = true;
  return std::unique_ptr<Stream>(std::make_unique<GraphStream>(shared_from_this(), &impl, raw));
}

std::uint64_t late_cycle_count() { return g_late_cycles.load(std::memory_order_relaxed); }
std::uint64_t skipped_cycle_count() { return g_skipped_cycles.load(std::memory_order_relaxed); }

}  // namespace voxhaven::audio::pw
