/*
 * Decides from the start of an address alone whether the window stays, hands it to the browser or
 * refuses it, without parsing or decoding.
 */
#include "shell/navigation.h"

namespace voxhaven {

namespace {

// `prefix` must be written in lower case, because only `text` is folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

NavigationVerdict decide_navigation(std::string_view uri) {
  constexpr std::string_view kOwn = "voxhaven://localhost";
  if (starts_with_ignoring_case(uri, kOwn)) {
    // The host must end right there: not "localhost.example", "localhost:81" or
    // "localhost@elsewhere".
    const std::string_view rest = uri.substr(kOwn.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      return NavigationVerdict::Stay;
    }
    return NavigationVerdict::Refuse;
  }
  if (starts_with_ignoring_case(uri, "http://") || starts_with_ignoring_case(uri, "https://")) {
    return NavigationVerdict::OpenInBrowser;
  }
  // Refusal is the default, so an empty uri or an unlisted scheme ends here.
  return NavigationVerdict::Refuse;
}

}  // namespace voxhaven
