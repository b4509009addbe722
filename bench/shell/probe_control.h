#pragma once
// What both window probes share: print "loaded <realtime ns>" at the page's load
// event, then obey "hide", "show" and "quit" lines on standard input (each answered
// with "ok") so the driver can measure each state.

#include <functional>

#include <webkit2/webkit2.h>

namespace voxhaven::bench {

struct ProbeActions {
  std::function<void()> hide, show, quit;
};

void watch_load(WebKitWebView* view);
void obey_stdin(ProbeActions actions);

}  // namespace voxhaven::bench
