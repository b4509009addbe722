/*
 * Takes one snapshot of the server's graph over a private connection and tears everything down
 * again before returning. query_graph drives a loop on the calling thread; the callbacks run
 * inside its iterations and write into one Query on its stack, so they need no locking. The first
 * round trip collects the registry. Only then is the id of the "default" metadata known, so
 * binding it and reading its values takes a second one. Both share a single deadline.
 */
#include "platform/pipewire/graph_query.h"

#include <pipewire/extensions/metadata.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace voxhaven::audio::pw {
namespace {

using Clock = std::chrono::steady_clock;

// The data pointer of each listener; it must outlive the hooks, which query_graph removes before
// returning.
struct Query {
  pw_core* core = nullptr;
  GraphSnapshot snapshot;
  std::string defaults[4];  // sink, source, configured sink, configured source
  int wanted_seq = -1;
  bool synced = false;
  bool failed = false;
  std::string error;
};

void on_core_info(void* data, const pw_core_info* info) {
  auto* q = static_cast<Query*>(data);
  if (!info) return;
  if (info->props) q->snapshot.clock = clock_limits(info->props);
  if (info->name) q->snapshot.server_name = info->name;
  if (info->version) q->snapshot.server_version = info->version;
}

void on_core_done(void* data, std::uint32_t id, int seq) {
  auto* q = static_cast<Query*>(data);
  // Comparing the sequence number keeps the answer to an earlier sync from ending the current
  // wait.
  if (id == PW_ID_CORE && seq == q->wanted_seq) q->synced = true;
}

void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* q = static_cast<Query*>(data);
  // Errors on other objects do not end the query; the wait goes on until the sync is answered, the
  // core fails or time runs out.
  if (id != PW_ID_CORE) return;
  q->failed = true;
  q->error = std::string("Audio server unavailable: ") + (message ? message : std::strerror(-res));
}

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
               const spa_dict* props) {
  static_cast<Query*>(data)->snapshot.picture.add_global(id, type, props);
}

void on_global_remove(void* data, std::uint32_t id) {
  static_cast<Query*>(data)->snapshot.picture.remove_global(id);
}

int on_metadata(void* data, std::uint32_t subject, const char* key, const char*,
                const char* value) {
  auto* q = static_cast<Query*>(data);
  if (subject != PW_ID_CORE || !key) return 0;
  // The order must match Query::defaults, since i indexes both. A "default.audio.sink" value of {
  // "name": "speakers" } puts "speakers" in slot 0, and a null value empties the slot.
  static constexpr const char* keys[] = {"default.audio.sink", "default.audio.source",
                                         "default.configured.audio.sink",
                                         "default.configured.audio.source"};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(key, keys[i]) == 0) q->defaults[i] = value ? default_node_name(value) : "";
  return 0;
}

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = on_core_info,
    .done = on_core_done,
    .error = on_core_error,
};
const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = on_global,
    .global_remove = on_global_remove,
};
const pw_metadata_events kMetadataEvents = {
    .version = PW_VERSION_METADATA_EVENTS,
    .property = on_metadata,
};

// Runs the loop until the server has answered everything asked so far.
bool roundtrip(pw_loop* loop, Query& q, Clock::time_point deadline) {
  q.synced = false;
  // The server handles requests in order, so its done event for this sync comes after the events
  // caused by what was asked before.
  q.wanted_seq = pw_core_sync(q.core, PW_ID_CORE, 0);
  while (!q.synced && !q.failed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is recomputed each turn, so a flow of events cannot stretch the wait.
    // Stopping at 0 also keeps a negative timeout, which means wait forever, out of
    // pw_loop_iterate.
    if (left.count() <= 0) {
      q.failed = true;
      q.error = "Audio server did not answer in time";
      break;
    }
    int r = pw_loop_iterate(loop, static_cast<int>(left.count()));
    // A signal may interrupt the wait; the loop then goes on with the time left.
    if (r < 0 && r != -EINTR) {
      q.failed = true;
      q.error = std::string("Audio server unavailable: ") + std::strerror(-r);
    }
  }
  return !q.failed;
}

// The configured default when that node exists, else the one the session manager chose.
std::string pick_default(const GraphPicture& picture, const std::string& configured,
                         const std::string& effective) {
  // The configured device may be unplugged: with "headset" configured but absent and "speakers" in
  // effect, the answer is "speakers".
  if (!configured.empty() && picture.node_named(configured)) return configured;
  return effective;
}

}  // namespace

ClockLimits clock_limits(const spa_dict* props) {
  ClockLimits limits;
  auto read = [&](const char* key, std::uint32_t& field) {
    const char* value = spa_dict_lookup(props, key);
    if (!value) return;
    auto number = std::strtoul(value, nullptr, 10);
    // strtoul gives 0 for text without a number, so "abc" leaves the rate at 48000 while "44100"
    // replaces it.
    if (number > 0) field = static_cast<std::uint32_t>(number);
  };
  read("default.clock.rate", limits.rate);
  read("default.clock.min-quantum", limits.min_quantum);
  read("default.clock.max-quantum", limits.max_quantum);
  return limits;
}

Result<GraphSnapshot> query_graph(std::chrono::milliseconds timeout) {
  ensure_initialised();
  const auto deadline = Clock::now() + timeout;
  pw_loop* loop = pw_loop_new(nullptr);
  if (!loop) return std::unexpected(std::string("Audio server unavailable: out of memory"));
  pw_context* context =
      pw_context_new(loop,
                     pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", PW_KEY_APP_NAME,
                                       "Quellora Voxhaven", nullptr),
                     0);
  Query q;
  pw_registry* registry = nullptr;
  pw_metadata* metadata = nullptr;
  spa_hook core_hook{}, registry_hook{}, metadata_hook{};
  // Stands as the answer when no context could be made; the other paths overwrite it.
  Result<GraphSnapshot> result =
      std::unexpected(std::string("Audio server unavailable: out of memory"));
  pw_loop_enter(loop);
  if (context) {
    q.core = pw_context_connect(context, nullptr, 0);
    if (!q.core) {
      result = std::unexpected(connect_failure(errno));
    } else {
      pw_core_add_listener(q.core, &core_hook, &kCoreEvents, &q);
      registry = pw_core_get_registry(q.core, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(registry, &registry_hook, &kRegistryEvents, &q);
      bool ok = roundtrip(loop, q, deadline);
      if (ok) {
        // Without that object the snapshot still succeeds, with both defaults empty.
        if (auto id = q.snapshot.picture.metadata_id("default")) {
          metadata = static_cast<pw_metadata*>(
              pw_registry_bind(registry, *id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
          if (metadata) pw_metadata_add_listener(metadata, &metadata_hook, &kMetadataEvents, &q);
          ok = roundtrip(loop, q, deadline);
        }
      }
      if (ok) {
        const auto& picture = q.snapshot.picture;
        q.snapshot.default_sink = pick_default(picture, q.defaults[2], q.defaults[0]);
        q.snapshot.default_source = pick_default(picture, q.defaults[3], q.defaults[1]);
        result = std::move(q.snapshot);
      } else {
        result = std::unexpected(q.error);
      }
      // Teardown runs backwards: hooks go before their proxies, proxies before the core, and
      // further down the context before the loop it runs on.
      if (metadata) {
        spa_hook_remove(&metadata_hook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
      }
      spa_hook_remove(&registry_hook);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      spa_hook_remove(&core_hook);
      pw_core_disconnect(q.core);
    }
  }
  pw_loop_leave(loop);
  if (context) pw_context_destroy(context);
  pw_loop_destroy(loop);
  return result;
}

}  // namespace voxhaven::audio::pw
