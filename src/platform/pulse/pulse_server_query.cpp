/*
 * Takes a snapshot of a PulseAudio server by running a private mainloop on the calling thread, so
 * the callbacks need no lock. Once the context is ready, three requests go out together; their
 * callbacks fill one shared Query and count its pending replies down to zero. A single deadline
 * covers both connecting and querying.
 */
#include "platform/pulse/pulse_server_query.h"

#include <pulse/pulseaudio.h>

namespace voxhaven::audio::pulse {
namespace {

using Clock = std::chrono::steady_clock;

struct Query {
  ServerSnapshot snapshot;
  int pending = 0;
  bool failed = false;
};

Endpoint endpoint_of(const char* name, const char* description, const pa_sample_spec& spec,
                     bool is_source) {
  Endpoint e;
  e.name = name ? name : "";
  // A missing or empty description falls back to the name.
  e.description = description && *description ? description : e.name;
  e.is_source = is_source;
  e.channels = spec.channels;
  e.rate = spec.rate;
  return e;
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (info) {
    q->snapshot.server_name = info->server_name ? info->server_name : "";
    q->snapshot.server_version = info->server_version ? info->server_version : "";
    q->snapshot.default_sink = info->default_sink_name ? info->default_sink_name : "";
    q->snapshot.default_source = info->default_source_name ? info->default_source_name : "";
  } else {
    q->failed = true;
  }
  // Counted down on failure too, otherwise the wait would last until the deadline.
  --q->pending;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  // Nonzero eol is the final call for this list, positive at its end and negative on error, so
  // each list lowers pending once and info is not read here.
  if (eol) {
    --q->pending;
    return;
  }
  q->snapshot.sinks.push_back(endpoint_of(info->name, info->description, info->sample_spec, false));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol) {
    --q->pending;
    return;
  }
  q->snapshot.sources.push_back(
      endpoint_of(info->name, info->description, info->sample_spec, true));
}

// Runs the loop until `done` holds or the deadline passes; false on timeout.
template <class Done>
bool run_until(pa_mainloop* loop, Clock::time_point deadline, Done done) {
  // The condition is tested before the clock, so a result that is already there counts even when
  // the deadline has passed.
  while (!done()) {
    // Recomputed on each pass, so frequent wake-ups cannot stretch the wait: 120 ms into a 500 ms
    // limit, poll gets 380000 microseconds.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
      return false;
  }
  return true;
}

std::string context_error(pa_context* context) {
  return std::string("Audio server unavailable: ") + pa_strerror(pa_context_errno(context));
}

Result<ServerSnapshot> query_on(pa_mainloop* loop, pa_context* context,
                                Clock::time_point deadline) {
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(context_error(context));
  auto state = [&] { return pa_context_get_state(context); };
  bool settled = run_until(loop, deadline, [&] {
    auto s = state();
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled) return std::unexpected(std::string("Audio server did not answer in time"));
  if (state() != PA_CONTEXT_READY) return std::unexpected(context_error(context));

  Query query;
  pa_operation* ops[] = {pa_context_get_server_info(context, on_server_info, &query),
                         pa_context_get_sink_info_list(context, on_sink, &query),
                         pa_context_get_source_info_list(context, on_source, &query)};
  // Replies are dispatched only inside run_until, so pending reaches 3 before a callback can lower
  // it.
  for (auto* op : ops) {
    if (!op) return std::unexpected(context_error(context));
    ++query.pending;
  }
  // A dead context also ends the wait, since its replies would not come; pending then stays above
  // zero and is reported as an error below.
  bool finished =
      run_until(loop, deadline, [&] { return query.pending == 0 || !PA_CONTEXT_IS_GOOD(state()); });
  // The callbacks hold a pointer to the local query, so requests still running are cancelled
  // before this function returns.
  for (auto* op : ops) {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!finished) return std::unexpected(std::string("Audio server did not answer in time"));
  if (query.pending != 0 || query.failed) return std::unexpected(context_error(context));
  return std::move(query.snapshot);
}

}  // namespace

Result<ServerSnapshot> query_server(std::chrono::milliseconds timeout) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return std::unexpected(std::string("Audio server unavailable: out of memory"));
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Quellora Voxhaven");
  Result<ServerSnapshot> result =
      context ? query_on(loop, context, Clock::now() + timeout)
              : std::unexpected(std::string("Audio server unavailable: out of memory"));
  // The context works through the loop's API, so it is released before the loop is freed.
  if (context) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  return result;
}

}  // namespace voxhaven::audio::pulse
