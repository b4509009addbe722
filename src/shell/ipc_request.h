#pragma once
// Reading one page call off the `ipc` scheme: who may call, which command, and its
// arguments, with every part bounded before it is read. The web view's own request
// object stays in the platform layer; this is the part that decides.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.h"

namespace voxhaven::ipc {

// The origin of the program's page, the only one whose calls are answered.
inline constexpr std::string_view kPageOrigin = "voxhaven://localhost";
// The one address calls go to: ipc://localhost/{command}.
inline constexpr std::string_view kHost = "localhost";
// The largest call the page makes is a settings record of a few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// What the web view tells about the request. Absent headers are nothing.
struct Request {
  std::string_view uri;  // e.g. "ipc://localhost/plugin%3Aapp%7Cversion"
  std::string_view method;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> content_length;
};

// Fills the front of `into` with the next bytes of the body; gives how many (0 at
// the end), or nothing when the body cannot be read.
using BodyReader = std::function<std::optional<std::size_t>(std::span<std::uint8_t> into)>;

struct Refusal {
  int status = 400;
  std::string message;  // answered as a JSON text
  // The caller is the program's page: the answer may carry the page's CORS grant so
  // that the page can read why.
  bool to_page = false;
};

struct Call {
  std::string command;
  InvokePayload payload;
};

// The call, or why it is refused, in this order: an origin other than the page's
// (403), another host (403), a method other than POST (405), a command name that does
// not decode (400), a declared or actual body over kMaxBodyBytes (413, before more
// than kMaxBodyBytes + 1 bytes are read), a body that cannot be read (400), JSON
// arguments that do not parse (400). A body whose type is not application/json is
// handed on as bytes.
std::expected<Call, Refusal> read_request(const Request& request, const BodyReader& body);

// "%XX" escapes decoded; nothing when one is malformed or decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// The arguments of "plugin:event|listen" ({event, handler}) and "plugin:event|unlisten"
// ({event, eventId}): a non-empty event name and an id that fits in 32 bits.
struct EventArgs {
  std::string event;
  std::uint32_t id = 0;
};
std::expected<EventArgs, std::string> read_event_args(std::string_view command,
                                                      const InvokePayload& payload);

}  // namespace voxhaven::ipc
