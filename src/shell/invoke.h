#pragma once
// One call from the page: a command name, its arguments, and the means to answer it
// exactly once with a JSON result or an error text.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_handler.h"

namespace voxhaven {

class AppHandle;

using InvokeAnswer = std::expected<nlohmann::json, std::string>;

// A result the program wrote itself as compact JSON text (its key order and number
// forms are exact); the shell sends these bytes as the answer's body unchanged. It
// travels inside the JSON answer as a binary value of its own subtype.
inline constexpr std::uint8_t kJsonTextSubtype = 0x4a;
inline nlohmann::json json_text_result(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kJsonTextSubtype);
}
// The answer's body: the program's own text as written, any other value dumped.
inline std::string answer_body(const nlohmann::json& result) {
  if (result.is_binary() && result.get_binary().has_subtype() &&
      result.get_binary().subtype() == kJsonTextSubtype) {
    const auto& bytes = result.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers a call once; later answers are ignored. A resolver dropped unanswered
// rejects the call so that the page's promise never hangs. Any thread.
class InvokeResolver {
 public:
  using Sink = std::function<void(InvokeAnswer)>;

  InvokeResolver(std::string command, Sink sink)
      : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}
  InvokeResolver(InvokeResolver&&) noexcept = default;
  InvokeResolver& operator=(InvokeResolver&&) noexcept = default;
  ~InvokeResolver() {
    if (state_ && state_.use_count() == 1)
      answer(std::unexpected("Command " + state_->command + " ended without an answer"));
  }

  void resolve(nlohmann::json result) const { answer(std::move(result)); }
  void reject(std::string error) const { answer(std::unexpected(std::move(error))); }
  void answer(InvokeAnswer answer) const {
    if (state_ && !state_->answered.exchange(true)) state_->sink(std::move(answer));
  }
  bool answered() const { return state_ && state_->answered.load(); }
  // A copy that answers the same call, for handlers that finish later.
  InvokeResolver share() const { return InvokeResolver(state_); }

 private:
  struct State {
    State(std::string c, Sink s) : command(std::move(c)), sink(std::move(s)) {}
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
  };
  explicit InvokeResolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sends one message to a callback that the page passed in the call's arguments (it
// arrives as {"__channel__": id}). Any thread; messages arrive in order; dropped once
// the calling page is gone.
using ChannelSender = std::function<void(std::uint32_t channel, nlohmann::json message)>;

struct Invoke {
  std::string command;
  InvokePayload payload;
  std::string window;  // label of the calling window
  AppHandle* app = nullptr;
  InvokeResolver resolver;
  ChannelSender channel = {};
};

// The channel id of argument `key` ({"__channel__": id}), nothing when it is not one.
inline std::optional<std::uint32_t> channel_argument(const Invoke& call, const char* key) {
  const auto* args = std::get_if<nlohmann::json>(&call.payload);
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_object()) return std::nullopt;
  auto id = it->find("__channel__");
  if (id == it->end() || !id->is_number_integer()) return std::nullopt;
  const std::int64_t value = id->get<std::int64_t>();
  if (value < 0 || value > INT64_C(0xffffffff)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace voxhaven
