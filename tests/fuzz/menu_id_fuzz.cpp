// Feeds arbitrary bytes to the tray's menu-id decoder, as the desktop's menu service
// might deliver them, and as a device name to the id encoder and the label cutter.
// Whatever decodes must encode and decode again to the same choice; every name that
// is UTF-8 must come back exactly; a cut label never has more characters than asked
// and stays UTF-8 when its text was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tray_menu_text.h"
#include "base/utf8.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s (%zu bytes of input)\n", what, input.size());
  std::abort();
}

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto choice = voxhaven::parse_device_menu_id(input)) {
    if (!voxhaven::utf8::is_valid(choice->device_id))
      fail("decoded a name that is not UTF-8", input);
    auto again =
        voxhaven::parse_device_menu_id(voxhaven::device_menu_id(choice->kind, choice->device_id));
    if (!again || *again != *choice) fail("a decoded choice does not survive encoding", input);
  } else if (choice.error().empty()) {
    fail("an id was refused without a reason", input);
  }

  const std::string id = voxhaven::device_menu_id("out", input);
  auto back = voxhaven::parse_device_menu_id(id);
  if (voxhaven::utf8::is_valid(input)) {
    if (!back || back->kind != "out" || back->device_id != input)
      fail("a name did not come back", input);
  } else if (back) {
    fail("bytes that are not UTF-8 came back as a name", input);
  }

  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{48}}) {
    const std::string label = voxhaven::truncate_label(input, limit);
    if (characters(label) > limit) fail("a cut label is too long", input);
    if (voxhaven::utf8::is_valid(input) && !voxhaven::utf8::is_valid(label)) {
      fail("cutting a label broke its UTF-8", input);
    }
  }
  return 0;
}
