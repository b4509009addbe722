/*
 * Decides whether a request from the web view is an acceptable page call and turns it into a
 * command name with JSON or raw-byte arguments. The cheap checks on origin, address and method
 * come before the body is read, and the body is counted while it is read. Each failed check
 * returns at once with a status and a text, so their order fixes which refusal the caller sees. A
 * second entry point checks the arguments of the event commands once a call has been read.
 */
#include "shell/ipc_request.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace voxhaven::ipc {

namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale; other bytes must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type without its parameters: "application/json; charset=utf-8" is JSON.
bool is_json(const std::optional<std::string_view>& content_type) {
  if (!content_type) return false;
  // Without a ';' find gives npos, and substr then keeps the whole text.
  return equals_ignoring_case(trim(content_type->substr(0, content_type->find(';'))),
                              "application/json");
}

struct Target {
  std::string_view host;
  std::string_view path;  // without the leading "/"
};

// "ipc://{host}/{path}[?query][#fragment]"
std::optional<Target> split_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "ipc://";
  if (uri.size() < kScheme.size() ||
      !equals_ignoring_case(uri.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const auto slash = uri.find_first_of("/?#");
  Target target{uri.substr(0, slash), {}};
  if (slash == std::string_view::npos || uri[slash] != '/') return target;
  std::string_view path = uri.substr(slash + 1);
  target.path = path.substr(0, path.find_first_of("?#"));
  return target;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refusals count as answers to the page unless told otherwise; the origin check passes false
// because its caller is not the page.
std::unexpected<Refusal> refuse(int status, std::string message, bool to_page = true) {
  return std::unexpected(Refusal{status, std::move(message), to_page});
}

std::string too_large() {
  return "the call's body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 refuses it. "%41" passes and
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so it catches a raw NUL as well as "%00".
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::expected<Call, Refusal> read_request(const Request& request, const BodyReader& body) {
  // Only the window's own page may call; nobody else even learns why.
  if (!request.origin || *request.origin != kPageOrigin) {
    return refuse(403, "calls are accepted only from the program's page", false);
  }
  const auto target = split_uri(request.uri);
  if (!target || target->host != kHost)
    return refuse(403, "calls are accepted only at ipc://localhost/");
  if (request.method != "POST") return refuse(405, "calls must be POST requests");
  // Decoded after the address is split, so an escaped "/" or "?" in the name is not taken for a
  // separator.
  auto command = percent_decode(target->path);
  if (!command) return refuse(400, "malformed command name");

  // An early refusal that saves reading the body. A number too big for 64 bits counts as too
  // large. A header that is not a plain number, such as "12abc", is passed over, because the loop
  // below counts the real bytes anyway.
  if (request.content_length) {
    std::uint64_t declared = 0;
    const auto text = trim(*request.content_length);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && end == text.data() + text.size() && declared > kMaxBodyBytes)) {
      return refuse(413, too_large());
    }
  }
  std::vector<std::uint8_t> bytes;
  if (body) {
    std::uint8_t chunk[16384];
    // At the top of each round at most kMaxBodyBytes bytes are held, so there is room for at least
    // 1. After exactly 1048576 bytes the next read asks for 1 byte: getting 0 means the body just
    // fits, getting 1 means it is too large.
    for (;;) {
      // Never more than one byte past the limit.
      const std::size_t room = std::min(sizeof chunk, kMaxBodyBytes + 1 - bytes.size());
      const auto got = body(std::span(chunk, room));
      if (!got) return refuse(400, "the call's body could not be read");
      if (*got == 0) break;
      // The cap keeps the copy inside the chunk even if the reader reports more than it was
      // offered.
      bytes.insert(bytes.end(), chunk, chunk + std::min(*got, room));
      if (bytes.size() > kMaxBodyBytes) return refuse(413, too_large());
    }
  }

  if (!is_json(request.content_type)) return Call{std::move(*command), std::move(bytes)};
  // An empty body counts as an empty object, since parsing no text would fail. The last argument
  // turns off exceptions, so bad JSON comes back as a discarded value.
  nlohmann::json args =
      bytes.empty() ? nlohmann::json::object() : nlohmann::json::parse(bytes, nullptr, false);
  if (args.is_discarded()) return refuse(400, "the call's arguments are not JSON");
  return Call{std::move(*command), std::move(args)};
}

std::expected<EventArgs, std::string> read_event_args(std::string_view command,
                                                      const InvokePayload& payload) {
  const auto* args = std::get_if<nlohmann::json>(&payload);
  // Raw bytes, JSON that is not an object and a missing key all give null, so each check below
  // needs a single null test.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (args == nullptr || !args->is_object()) return nullptr;
    const auto found = args->find(key);
    return found == args->end() ? nullptr : &*found;
  };
  const nlohmann::json* event = member("event");
  if (event == nullptr || !event->is_string() || event->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid args `event` for command `" + std::string(command) +
                           "`: expected a non-empty string");
  }
  // The id must be stored as an unsigned number: -1 and 1.5 are refused, 4294967295 is accepted
  // and 4294967296 is not.
  const char* id_key = command == "listen" ? "handler" : "eventId";
  const nlohmann::json* id = member(id_key);
  // A larger id would be cut to 32 bits and name some other listener.
  if (id == nullptr || !id->is_number_unsigned() ||
      id->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("invalid args `" + std::string(id_key) + "` for command `" +
                           std::string(command) + "`: expected u32");
  }
  return EventArgs{event->get<std::string>(), static_cast<std::uint32_t>(id->get<std::uint64_t>())};
}

}  // namespace voxhaven::ipc
