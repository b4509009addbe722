#pragma once
// The page-side object the shell injects before any page script runs:
// window.__VOXHAVEN__ with invoke(command, args) -> Promise and
// listen(event, callback) -> Promise<unlisten>. Calls travel as fetch POSTs to the
// ipc scheme; events arrive by script evaluation through __emit. A function among a
// call's top-level arguments becomes a channel: it travels as {"__channel__": id} and
// the host's messages for it arrive through __channel.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace voxhaven::gtk {

// Source of the injected object.
std::string_view page_bridge_script();

// Script that hands `message` to the callback the page passed as channel `id`.
std::string channel_script(std::uint32_t id, const nlohmann::json& message);

// Script that hands `payload_json` to the listeners `ids` of `event` on the page.
std::string emit_script(std::string_view event, std::span<const std::uint32_t> ids,
                        const nlohmann::json& payload);

}  // namespace voxhaven::gtk
