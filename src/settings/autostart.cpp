#include "settings/autostart.h"

#include "base/utf8.h"

namespace voxhaven {

std::string desktop_exec_argument(std::string_view path) {
  const std::string text = utf8::to_valid(path);
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      // Quoting rule: a backslash before these inside quotes; the string rule then
      // doubles every backslash, so `"` is written \\" and `\` is written \\\\.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string autostart_desktop_entry(std::string_view path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quellora Voxhaven\n"
         "Exec=" +
         desktop_exec_argument(path) +
         "\n"
         "Terminal=false\n";
}

}  // namespace voxhaven
