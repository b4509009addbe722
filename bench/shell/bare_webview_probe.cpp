// A bare WebKitGTK window showing the same stored page: one view, one scheme handler.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/served_asset.h"
#include "probe_control.h"
#include "shell/stored_assets.h"

using namespace voxhaven;

// The scheme goes onto the context before the view is built from it, and watch_load is connected
// before the load starts. The actions given to obey_stdin capture `window` by reference, which
// holds because main stays inside gtk_main while they can run.
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "bare",
      [](WebKitURISchemeRequest* request, gpointer) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const StoredAsset* asset = find_stored_asset(stored_assets(), path);
        // A path with no stored asset and a failed decompression both become an error here, so the
        // page sees the same not-found answer for either.
        auto bytes =
            asset ? decompress_brotli(asset->brotli) : std::unexpected(std::string("missing"));
        if (!bytes) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        // g_bytes_new copies the data, because `bytes` dies when this handler returns while WebKit
        // may still be reading the stream. The stream and the request hold their own references,
        // so both local ones are dropped below.
        GBytes* body = g_bytes_new(bytes->data(), bytes->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()),
                                         std::string(content_type_for(path)).c_str());
        g_object_unref(stream);
        g_bytes_unref(body);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 780);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  bench::watch_load(view);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  bench::obey_stdin({[&] { gtk_widget_hide(window); }, [&] { gtk_widget_show_all(window); },
                     [] { gtk_main_quit(); }});
  gtk_main();
  return 0;
}
