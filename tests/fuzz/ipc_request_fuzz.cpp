// Feeds arbitrary requests to the page-call reader: the first five lines are the
// address, the method, the Origin, Content-Type and Content-Length headers (an empty
// line is an absent header), the rest is the body, handed out in chunks whose sizes
// come from the input too. Whatever it answers must hold to its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "shell/ipc_request.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string_view next_line(std::string_view& input) {
  const auto end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

std::optional<std::string_view> header(std::string_view line) {
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxhaven::ipc;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::uint8_t chunking = size > 0 ? data[0] : 1;
  const Request request{.uri = next_line(input),
                        .method = next_line(input),
                        .origin = header(next_line(input)),
                        .content_type = header(next_line(input)),
                        .content_length = header(next_line(input))};
  // A short body is repeated up to a few times the limit, so the size bound is hit.
  const std::size_t repeat =
      input.empty() ? 0 : (chunking & 0x80 ? 2 * kMaxBodyBytes / input.size() + 1 : 1);
  const std::size_t body_size = input.size() * repeat;
  std::size_t taken = 0;
  const BodyReader body = [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
    const std::size_t step = 1 + (chunking & 0x7f) * 97;
    const std::size_t n = std::min({into.size(), body_size - taken, step});
    for (std::size_t i = 0; i < n; ++i)
      into[i] = static_cast<std::uint8_t>(input[(taken + i) % input.size()]);
    taken += n;
    return n;
  };

  const auto read = read_request(request, body);
  check(taken <= kMaxBodyBytes + 1, "read more than one byte past the limit");
  if (!read) {
    const int status = read.error().status;
    check(status == 400 || status == 403 || status == 405 || status == 413, "unexpected status");
    check(!read.error().message.empty(), "refusal without a reason");
    return 0;
  }
  check(request.origin && *request.origin == kPageOrigin, "answered another origin");
  check(request.method == "POST", "answered another method");
  check(body_size <= kMaxBodyBytes, "accepted an oversized body");
  check(read->command.find('\0') == std::string::npos, "NUL in a command name");
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&read->payload)) {
    check(bytes->size() == body_size, "bytes lost");
  }
  for (const char* command : {"listen", "unlisten"}) {
    const auto args = read_event_args(command, read->payload);
    if (!args) continue;
    check(!args->event.empty(), "empty event name");
    const auto& json = std::get<nlohmann::json>(read->payload);
    const auto& id = json.at(std::string_view(command) == "listen" ? "handler" : "eventId");
    check(id.get<std::uint64_t>() == args->id, "id changed on the way");
  }
  return 0;
}
