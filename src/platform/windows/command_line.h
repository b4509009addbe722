#pragma once
// Windows command lines: one text that the C runtime (CommandLineToArgvW) splits into
// arguments again, so each given argument arrives whole and unchanged.

#include <string>
#include <vector>

namespace voxhaven::platform::win {

// The argument as it must stand in a command line: in quotation marks when it is
// empty or holds a blank or a quotation mark; backslashes doubled only before a
// quotation mark (or the closing one), every quotation mark escaped.
std::wstring quote_argument(const std::wstring& argument);

// The program followed by its arguments, each quoted as needed.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace voxhaven::platform::win
