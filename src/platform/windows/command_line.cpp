/*
 * Builds a command line by quoting each argument on its own and joining them with single spaces.
 */
#include "platform/windows/command_line.h"

#include "base/wide_text_windows.h"

namespace voxhaven::platform::win {

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    // Backslashes are held back until the next character shows whether they need escaping: one
    // before a quotation mark becomes 1 * 2 + 1 = 3, one before a letter stays one.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quotation mark.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Undoubled, a trailing backslash would escape the closing quotation mark.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quote_argument(wide::from_utf8(program));
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += quote_argument(wide::from_utf8(arg));
  }
  return line;
}

}  // namespace voxhaven::platform::win
