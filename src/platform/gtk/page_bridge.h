#pragma once
// The page-side object the shell injects before any page script runs:
// window.__VOXHAVEN__ with invoke(command, args) -> Promise and
// listen(event, callback) -> Promise<unlisten>. Calls travel as fetch POSTs to the
// ipc scheme; events arrive by script evaluation through __emit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace voxhaven::gtk {

// Source of the injected object.
std::string_view page_bridge_script();

// Script that hands `payload_json` to the listeners `ids` of `event` on the page.
std::string emit_script(std::string_view event, std::span<const std::uint32_t> ids,
                        const nlohmann::json& payload);

}  // namespace voxhaven::gtk
