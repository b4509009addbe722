/*
 * Checks how a call from the program's page is read and when it is refused. A Request carries the
 * address, method and headers, while the body is pulled through a reader callback that Body
 * supplies here. The result is either a decoded command with a JSON or byte payload, or an error
 * with a status, a message and a to_page flag. Further tests cover the steps around it:
 * percent-decoding, reading ids from event arguments, and deciding where the window may navigate.
 */
#include "shell/ipc_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/navigation.h"

namespace voxhaven::ipc {
namespace {

using nlohmann::json;

// A body handed out in chunks, counting what was taken from it.
struct Body {
  std::string bytes;
  std::size_t taken = 0;
  bool fails = false;
  // The reader captures this, so the Body must outlive it and stay where it is. Progress is kept
  // in the Body, which lets a test see afterwards how much was consumed.
  BodyReader reader() {
    return [this](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
      if (fails) return std::nullopt;
      // Once the bytes are used up this is 0, which the caller takes as the end of the body. A
      // failure is reported differently, as nullopt.
      const std::size_t n = std::min(into.size(), bytes.size() - taken);
      std::copy_n(bytes.data() + taken, n, into.data());
      taken += n;
      return n;
    };
  }
};

// Builds a request that is acceptable as it stands, so a test can change one field and know what
// caused the outcome. No length is declared, which leaves the size to be found by reading.
Request page_call(std::string_view uri = "ipc://localhost/echo") {
  return Request{.uri = uri,
                 .method = "POST",
                 .origin = kPageOrigin,
                 .content_type = "application/json",
                 .content_length = std::nullopt};
}

TEST(IpcRequest, ThePageCallIsRead) {
  Body body{R"({"a":[1,"x"]})"};
  // The command name is the decoded path: %3A becomes a colon and %7C a bar.
  const auto call =
      read_request(page_call("ipc://localhost/plugin%3Aapp%7Cversion"), body.reader());
  ASSERT_TRUE(call) << call.error().message;
  EXPECT_EQ(call->command, "plugin:app|version");
  EXPECT_EQ(std::get<json>(call->payload), json::parse(R"({"a":[1,"x"]})"));

  Body empty;
  // An empty body counts as an empty argument object, although empty text is not valid JSON.
  EXPECT_EQ(std::get<json>(read_request(page_call(), empty.reader())->payload), json::object());

  Request bytes = page_call();
  bytes.content_type = "application/octet-stream";
  // The length is given because the literal starts with a NUL byte, at which the plain string
  // constructor would stop.
  Body raw{std::string("\0\1\2", 3)};
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(read_request(bytes, raw.reader())->payload),
            (std::vector<std::uint8_t>{0, 1, 2}));

  Request with_charset = page_call();
  // The media type is matched without regard to case, and parameters after the semicolon do not
  // matter.
  with_charset.content_type = "Application/JSON; charset=utf-8";
  Body args{"[1]"};
  EXPECT_EQ(std::get<json>(read_request(with_charset, args.reader())->payload), json::parse("[1]"));
}

TEST(IpcRequest, RefusalsInTheirOrder) {
  // Refusals for a missing or foreign origin have to_page false; the later ones, where the origin
  // was the page's own, have it true. The origin must match as a whole, so adding a path to it is
  // refused. The address is held to the exact scheme and host, and a port or user name in front of
  // or behind localhost is refused too. Escapes fail when cut short, not hexadecimal, or decoding
  // to NUL.
  const struct {
    const char* what;
    Request request;
    std::string body;
    int status;
    std::string message;
    bool to_page;
  } cases[] = {
      {"no origin",
       {"ipc://localhost/echo", "POST", std::nullopt, "application/json", std::nullopt},
       "{}",
       403,
       "calls are accepted only from the program's page",
       false},
      {"another origin",
       {"ipc://localhost/echo", "POST", "https://example.org", std::nullopt, std::nullopt},
       "",
       403,
       "calls are accepted only from the program's page",
       false},
      {"origin with a path",
       {"ipc://localhost/echo", "POST", "voxhaven://localhost/x", {}, {}},
       "",
       403,
       "calls are accepted only from the program's page",
       false},
      {"another host", page_call("ipc://example.org/echo"), "{}", 403,
       "calls are accepted only at ipc://localhost/", true},
      {"host with a port", page_call("ipc://localhost:8080/echo"), "{}", 403,
       "calls are accepted only at ipc://localhost/", true},
      {"host with user", page_call("ipc://me@localhost/echo"), "{}", 403,
       "calls are accepted only at ipc://localhost/", true},
      {"another scheme", page_call("http://localhost/echo"), "{}", 403,
       "calls are accepted only at ipc://localhost/", true},
      {"GET",
       {"ipc://localhost/echo", "GET", kPageOrigin, {}, {}},
       "",
       405,
       "calls must be POST requests",
       true},
      {"bad escape", page_call("ipc://localhost/ec%2"), "{}", 400, "malformed command name", true},
      {"not hex", page_call("ipc://localhost/ec%zzho"), "{}", 400, "malformed command name", true},
      {"NUL byte", page_call("ipc://localhost/ec%00ho"), "{}", 400, "malformed command name", true},
      {"not JSON", page_call(), "{", 400, "the call's arguments are not JSON", true},
  };
  for (const auto& c : cases) {
    Body body{c.body};
    const auto read = read_request(c.request, body.reader());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().status, c.status) << c.what;
    EXPECT_EQ(read.error().message, c.message) << c.what;
    EXPECT_EQ(read.error().to_page, c.to_page) << c.what;
  }
}

TEST(IpcRequest, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  const std::string too_large = "the call's body is larger than 1048576 bytes";
  // Declared too large: nothing is read.
  for (const char* length : {"1048577", "99999999999999999999999", " 600000000 "}) {
    Request declared = page_call();
    // The lengths are one byte over the limit, a number too big for 64 bits, and one with spaces
    // around it. The second must still count as too large and not as an unreadable header that
    // gets ignored.
    declared.content_length = length;
    Body body{"{}"};
    const auto read = read_request(declared, body.reader());
    ASSERT_FALSE(read) << length;
    EXPECT_EQ(read.error().status, 413);
    EXPECT_EQ(read.error().message, too_large);
    EXPECT_EQ(body.taken, 0U);
  }
  // Not declared (or declared small): reading stops one byte past the limit.
  for (const std::optional<std::string_view> length :
       {std::optional<std::string_view>(), std::optional<std::string_view>("2")}) {
    Request request = page_call();
    // A small declared length is not relied on: the body is counted as it is read, so claiming 2
    // bytes does not let four times the limit through.
    request.content_length = length;
    Body body{std::string(4 * kMaxBodyBytes, ' ')};
    const auto read = read_request(request, body.reader());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 413);
    // One byte past the limit is enough to tell a body that is too large from one that just fits.
    // It also shows that the last read asks for no more than that byte.
    EXPECT_EQ(body.taken, kMaxBodyBytes + 1);
  }
  // Exactly at the limit is fine.
  Body at_limit{"[" + std::string(kMaxBodyBytes - 2, ' ') + "]"};
  // Two brackets and the limit minus two spaces make exactly the limit, and the text is still
  // valid JSON.
  EXPECT_TRUE(read_request(page_call(), at_limit.reader()));

  // The third field makes the first read fail. That must not pass for the end of the body, because
  // an empty body would be accepted as an empty object.
  Body broken{"{}", 0, true};
  const auto read = read_request(page_call(), broken.reader());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the call's body could not be read");
}

// Hex digits are accepted in either case, and escapes decode to bytes, so two of them can form one
// UTF-8 character. Empty text decodes to empty text, which is distinct from the nullopt given for
// a bad escape.
TEST(IpcRequest, PercentDecoding) {
  EXPECT_EQ(percent_decode("plugin%3Aevent%7Clisten"), "plugin:event|listen");
  EXPECT_EQ(percent_decode("%c3%A9"), "\xc3\xa9");
  EXPECT_EQ(percent_decode(""), "");
  for (const char* bad : {"%", "%4", "a%g0", "%00"})
    EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
}

TEST(EventArgs, IdsMustFitIn32Bits) {
  // The refused ids are values that a careless conversion would turn into valid ones: 4294967296
  // would wrap to 0, -1 to 4294967295, and 1.5 would be cut to 1. The largest accepted id is
  // 4294967295. The error names the field, which is handler for listen and eventId for unlisten.
  const struct {
    const char* command;
    const char* args;
    std::optional<std::uint32_t> id;  // nothing: refused
    const char* error;
  } cases[] = {
      {"listen", R"({"event":"engine-status","handler":7})", 7, ""},
      {"listen", R"({"event":"engine-status","handler":4294967295})", 4294967295U, ""},
      {"listen", R"({"event":"engine-status","handler":4294967296})", std::nullopt,
       "invalid args `handler` for command `listen`: expected u32"},
      {"listen", R"({"event":"engine-status","handler":18446744073709551615})", std::nullopt,
       "invalid args `handler` for command `listen`: expected u32"},
      {"listen", R"({"event":"engine-status","handler":-1})", std::nullopt,
       "invalid args `handler` for command `listen`: expected u32"},
      {"listen", R"({"event":"engine-status","handler":1.5})", std::nullopt,
       "invalid args `handler` for command `listen`: expected u32"},
      {"unlisten", R"({"event":"engine-status","eventId":4294967296})", std::nullopt,
       "invalid args `eventId` for command `unlisten`: expected u32"},
      {"unlisten", R"({"event":"","eventId":1})", std::nullopt,
       "invalid args `event` for command `unlisten`: expected a non-empty string"},
  };
  for (const auto& c : cases) {
    const auto read = read_event_args(c.command, InvokePayload(json::parse(c.args)));
    if (c.id) {
      ASSERT_TRUE(read) << c.args;
      EXPECT_EQ(read->id, *c.id);
      EXPECT_EQ(read->event, "engine-status");
    } else {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Navigation, TheWindowKeepsToItsOwnPage) {
  const struct {
    const char* uri;
    NavigationVerdict verdict;
  } cases[] = {
      {"voxhaven://localhost/index.html", NavigationVerdict::Stay},
      {"voxhaven://localhost/index.html#devices", NavigationVerdict::Stay},
      {"voxhaven://localhost", NavigationVerdict::Stay},
      {"VOXHAVEN://localhost/", NavigationVerdict::Stay},
      {"voxhaven://localhost.example.org/", NavigationVerdict::Refuse},
      {"voxhaven://localhost:81/", NavigationVerdict::Refuse},
      {"voxhaven://localhost@example.org/", NavigationVerdict::Refuse},
      {"voxhaven://other/index.html", NavigationVerdict::Refuse},
      {"https://example.org/help", NavigationVerdict::OpenInBrowser},
      {"HTTP://example.org/", NavigationVerdict::OpenInBrowser},
      {"file:///etc/passwd", NavigationVerdict::Refuse},
      {"about:blank", NavigationVerdict::Refuse},
      {"data:text/html,<b>x</b>", NavigationVerdict::Refuse},
      {"javascript:alert(1)", NavigationVerdict::Refuse},
      {"ipc://localhost/echo", NavigationVerdict::Refuse},
      {"httpx://example.org/", NavigationVerdict::Refuse},
      {"", NavigationVerdict::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri), c.verdict) << c.uri;
}

}  // namespace
}  // namespace voxhaven::ipc
