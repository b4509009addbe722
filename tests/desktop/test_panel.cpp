// A panel for tests of the real program: owns the StatusNotifierWatcher of the session
// bus (a private one) with a registered host, and answers one command per input line
// with one output line, as a panel would read and drive the program's tray item:
//   items               registered item names, space separated
//   tooltip             the ToolTip title of the newest item
//   pixel X Y           A,R,G,B of that pixel of the item's IconPixmap
//   layout              the menu as describe_layout() prints it, lines joined by "|"
//   click LABEL         clicks the first menu entry with this label; "ok" or "missing"
//   click TITLE > LABEL  the same inside the submenu whose title starts with TITLE
//   activate            a left click on the item
// It prints "ready" once the watcher is on the bus. An error prints "error: ...".
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "desktop_support.h"

namespace {

using voxhaven::desktop_test::PanelHost;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// The newest item: a program that ended leaves its old name in the list.
std::string newest_item(PanelHost& panel) {
  auto items = panel.registered_items();
  return items.empty() ? std::string() : items.back();
}

// The dbusmenu id of the entry with this label, inside the first submenu whose title
// starts with `within` when that is not empty; -1 when there is none.
int find_entry(GVariant* children, const std::string& within, const std::string& label) {
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const char* text = "";
    g_variant_lookup(props, "label", "&s", &text);
    // dbusmenu labels carry "_" doubled: a single one marks a mnemonic.
    std::string shown;
    for (const char* c = text; *c; ++c) {
      if (*c == '_' && c[1] == '_') ++c;
      shown += *c;
    }
    int found = -1;
    if (within.empty()) {
      found = shown == label ? id : find_entry(grandchildren, within, label);
    } else if (shown.starts_with(within)) {
      found = find_entry(grandchildren, "", label);
    } else {
      found = find_entry(grandchildren, within, label);
    }
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(node);
    g_variant_unref(boxed);
    if (found >= 0) return found;
  }
  return -1;
}

int find_entry_in_layout(GVariant* layout_reply, const std::string& within,
                         const std::string& label) {
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  const int id = find_entry(children, within, label);
  g_variant_unref(children);
  g_variant_unref(root);
  return id;
}

GVariant* item_property(PanelHost& panel, const std::string& service, const char* name) {
  return panel.run([&](GDBusConnection*) {
    return panel.property(service, "/StatusNotifierItem", kItem, name);
  });
}

std::string menu_path(PanelHost& panel, const std::string& service) {
  GVariant* path = item_property(panel, service, "Menu");
  if (!path) return {};
  std::string out = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  return out;
}

GVariant* layout(PanelHost& panel, const std::string& service) {
  const std::string path = menu_path(panel, service);
  return panel.run([&](GDBusConnection*) {
    return panel.call(service, path, kMenu, "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  });
}

std::string answer(PanelHost& panel, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "items") {
    std::string out;
    for (const auto& item : panel.registered_items()) out += (out.empty() ? "" : " ") + item;
    return out;
  }
  const std::string service = newest_item(panel);
  if (service.empty()) return "error: no item";
  if (command == "tooltip") {
    GVariant* tip = item_property(panel, service, "ToolTip");
    if (!tip) return "error: no tooltip";
    const char* title = "";
    g_variant_get_child(tip, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(tip);
    return out;
  }
  if (command == "pixel") {
    int x = 0, y = 0;
    in >> x >> y;
    GVariant* pixmaps = item_property(panel, service, "IconPixmap");
    if (!pixmaps || g_variant_n_children(pixmaps) == 0) return "error: no pixmap";
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    std::string out = "error: outside the pixmap";
    const gsize at = (static_cast<gsize>(y) * w + x) * 4;
    if (x >= 0 && y >= 0 && x < w && y < h && at + 4 <= n) {
      out = std::to_string(data[at]) + "," + std::to_string(data[at + 1]) + "," +
            std::to_string(data[at + 2]) + "," + std::to_string(data[at + 3]);
    }
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
    return out;
  }
  if (command == "layout") {
    GVariant* reply = layout(panel, service);
    if (!reply) return "error: no layout";
    std::string text = voxhaven::desktop_test::describe_layout(reply);
    g_variant_unref(reply);
    for (char& c : text) c = c == '\n' ? '|' : c;
    return text;
  }
  if (command == "click") {
    std::string label;
    std::getline(in >> std::ws, label);
    std::string within;
    if (const auto split = label.find(" > "); split != std::string::npos) {
      within = label.substr(0, split);
      label = label.substr(split + 3);
    }
    // The program may rebuild its menu between our reading of the layout and the click
    // (its status changed), which retires the entry's id: then read the layout again.
    std::string error;
    for (int attempt = 0; attempt < 20; ++attempt) {
      GVariant* reply = layout(panel, service);
      if (!reply) return "error: no layout";
      const int id = find_entry_in_layout(reply, within, label);
      g_variant_unref(reply);
      if (id < 0) return "missing";
      const std::string path = menu_path(panel, service);
      error = panel.run([&](GDBusConnection* connection) -> std::string {
        GError* failure = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            connection, service.c_str(), path.c_str(), kMenu, "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
        if (r) {
          g_variant_unref(r);
          return {};
        }
        std::string message = failure->message;
        g_error_free(failure);
        return message;
      });
      if (error.empty()) return "ok";
      if (error.find("does not refer to a menu item") == std::string::npos) break;
    }
    return "error: " + error;
  }
  if (command == "activate") {
    panel.run([&](GDBusConnection*) {
      GVariant* r = panel.call(service, "/StatusNotifierItem", kItem, "Activate",
                               g_variant_new("(ii)", 0, 0));
      if (r) g_variant_unref(r);
      return 0;
    });
    return "ok";
  }
  return "error: unknown command " + command;
}

}  // namespace

int main() {
  // Answers go to the original standard output; anything else printed (a failed call
  // reports itself there) goes to standard error, out of the protocol's way.
  FILE* answers = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  PanelHost panel;
  std::fprintf(answers, "ready\n");
  std::fflush(answers);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out = answer(panel, line);
    for (char& c : out) c = c == '\n' ? ' ' : c;
    std::fprintf(answers, "%s\n", out.c_str());
    std::fflush(answers);
  }
  return 0;
}
