/*
 * Reports the finished page load and carries out line commands, both from callbacks on the GTK
 * main loop, so the actions run on the thread that owns the window.
 */
#include "probe_control.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace voxhaven::bench {

void watch_load(WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     timespec now;
                     clock_gettime(CLOCK_REALTIME, &now);
                     // Seconds are scaled to nanoseconds first: 5 s and 7 ns print as 5000000007.
                     std::printf("loaded %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
                     // Output to a pipe is block-buffered, so without the flush the reader would
                     // wait.
                     std::fflush(stdout);
                   }),
                   nullptr);
}

void obey_stdin(ProbeActions actions) {
  // On the heap because the watch calls back with this pointer after the function has returned.
  auto* held = new ProbeActions(std::move(actions));
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, GIOCondition(G_IO_IN | G_IO_HUP),
      +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        auto* a = static_cast<ProbeActions*>(data);
        gchar* line = nullptr;
        // End of input or a read error also quits, so the probe ends when its driver does.
        if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) !=
            G_IO_STATUS_NORMAL) {
          a->quit();
          return G_SOURCE_REMOVE;
        }
        std::string command = g_strstrip(line);
        g_free(line);
        if (command == "hide") a->hide();
        if (command == "show") a->show();
        std::printf("ok\n");
        std::fflush(stdout);
        if (command == "quit") {
          a->quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      held);
}

}  // namespace voxhaven::bench
