/*
 * Holds the source of the page's bridge object and builds the short scripts through which the host
 * calls back into it. The page stores a callback under a number and sends only the number to the
 * host; the host later names that number in emit_script or channel_script. Both builders write
 * JSON directly as script literals, and their scripts do nothing in a page without the bridge.
 */
#include "platform/gtk/page_bridge.h"

#include <nlohmann/json.hpp>

namespace voxhaven::gtk {

// Listeners and channels draw ids from one counter that starts at 1 in each document, so ids
// repeat after a reload. listen stores its callback before it calls the host, so an event that
// comes right after registration finds it.
std::string_view page_bridge_script() {
  return R"JS((() => {
  if (window.__VOXHAVEN__) return;
  const callbacks = new Map();
  let nextId = 1;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const channels = new Map();
  // Top-level function arguments become channels for the host's messages. They stay
  // for the page's life: a message may still be on its way when the call settles.
  function withChannels(args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return args;
    const out = {};
    for (const [key, value] of Object.entries(args)) {
      if (typeof value !== 'function') { out[key] = value; continue; }
      const id = nextId++;
      channels.set(id, value);
      out[key] = { __channel__: id };
    }
    return out;
  }
  function channel(id, message) {
    const callback = channels.get(id);
    if (!callback) return;
    try { callback(message); } catch (e) { console.error(e); }
  }
  async function invoke(command, args = {}) {
    const bytes = isBytes(args);
    const res = await fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': bytes ? 'application/octet-stream' : 'application/json' },
      body: bytes ? args : JSON.stringify(withChannels(args) ?? {}),
    });
    const body = await res.json();
    if (res.ok) return body;
    throw body;
  }
  async function listen(event, callback) {
    const id = nextId++;
    callbacks.set(id, callback);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      callbacks.delete(id);
      throw e;
    }
    return () => {
      if (!callbacks.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }
  function emit(event, ids, payload) {
    for (const id of ids) {
      const callback = callbacks.get(id);
      if (!callback) continue;
      try { callback({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__VOXHAVEN__', {
    value: Object.freeze({ invoke, listen, __emit: emit, __channel: channel }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

// Throws an nlohmann exception when the message holds text that is not UTF-8, which the caller has
// to catch. Id 3 with the message true ends in __channel(3,true).
std::string channel_script(std::uint32_t id, const nlohmann::json& message) {
  return "window.__VOXHAVEN__&&window.__VOXHAVEN__.__channel(" + std::to_string(id) + "," +
         message.dump(-1, ' ', true) + ");";
}

std::string emit_script(std::string_view event, std::span<const std::uint32_t> ids,
                        const nlohmann::json& payload) {
  // Starting from an explicit array makes an empty id list come out as [] and not as null, which
  // the page could not iterate.
  nlohmann::json id_list = nlohmann::json::array();
  for (auto id : ids) id_list.push_back(id);
  // ASCII-only JSON is a valid script literal (no raw U+2028/U+2029).
  auto literal = [](const nlohmann::json& v) { return v.dump(-1, ' ', true); };
  // The event name goes through the JSON writer too, so quotes in it are escaped and cannot end
  // the literal early.
  return "window.__VOXHAVEN__&&window.__VOXHAVEN__.__emit(" + literal(std::string(event)) + "," +
         id_list.dump() + "," + literal(payload) + ");";
}

}  // namespace voxhaven::gtk
