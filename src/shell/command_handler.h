#pragma once
// The names a page call travels under, for code that passes calls and handlers along
// without reading them; shell/invoke.h has the call itself. Only the light JSON
// declarations are needed here, so these headers stay cheap to include.

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace voxhaven {

struct Invoke;

// JSON arguments, or raw bytes when the page sent a binary body.
using InvokePayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// The program's command handler: true when it answered the call, false when the
// name is not one of its commands (the shell then answers "Command {name} not found").
using CommandHandler = std::function<bool(Invoke&)>;

}  // namespace voxhaven
